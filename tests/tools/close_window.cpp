// How long Windows (here: Wine) takes to take a shown top-level window off
// the screen, with nothing of the setup's around it. The setup's window-mode
// run ends when its window is gone, so this is the floor of the time from the
// Builder's start (or a click) to the run's exit; bench/run.py prints it
// beside the window-mode start.
//
// Usage: close_window.exe
//
// Three windows in turn, each of the setup's styles (caption, system menu,
// minimize box) and about its size, each with a message pump of its own
// until it is mapped and has painted:
//   - shown, then DestroyWindow;
//   - shown, then ShowWindow(SW_HIDE), then DestroyWindow;
//   - never shown, then DestroyWindow.
// Standard output receives one JSON line, in milliseconds of
// QueryPerformanceCounter:
//   {"shown_destroy_ms":T,"hide_ms":T,"hidden_destroy_ms":T,
//    "never_shown_destroy_ms":T}
// Exit codes: 0 done; 1 a window could not be made.
#include "tool_json.h"

static LARGE_INTEGER g_freq;

static LRESULT CALLBACK plain_proc(HWND win, UINT msg, WPARAM wp, LPARAM lp)
{
    return DefWindowProcW(win, msg, wp, lp);
}

static double ms_since(LARGE_INTEGER from)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)(now.QuadPart - from.QuadPart) * 1000.0 / (double)g_freq.QuadPart;
}

// Runs the thread's messages for ms milliseconds, so that a shown window is
// mapped and painted before it is measured, as the setup's is.
static void pump_for(DWORD ms)
{
    DWORD end = GetTickCount() + ms;
    while ((LONG)(end - GetTickCount()) > 0) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    }
}

static HWND make_window(HINSTANCE inst)
{
    int w = 440;
    int h = 130;
    int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    return CreateWindowExW(0, L"CloseWindowProbe", L"close_window", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y, w,
                           h, NULL, NULL, inst, NULL);
}

// Times a call on a window, in milliseconds.
template <typename Call> static double timed(Call &&call)
{
    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    call();
    return ms_since(t0);
}

int main(void)
{
    QueryPerformanceFrequency(&g_freq);
    HINSTANCE inst = GetModuleHandleW(NULL);
    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(NULL, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = L"CloseWindowProbe";
    RegisterClassW(&wc);

    HWND shown = make_window(inst);
    if (!shown)
        return 1;
    ShowWindow(shown, SW_SHOW);
    pump_for(500);
    double shown_destroy = timed([&] { DestroyWindow(shown); });
    pump_for(100);

    HWND hidden = make_window(inst);
    if (!hidden)
        return 1;
    ShowWindow(hidden, SW_SHOW);
    pump_for(500);
    double hide = timed([&] { ShowWindow(hidden, SW_HIDE); });
    double hidden_destroy = timed([&] { DestroyWindow(hidden); });
    pump_for(100);

    HWND never = make_window(inst);
    if (!never)
        return 1;
    pump_for(100);
    double never_destroy = timed([&] { DestroyWindow(never); });

    printf("{\"shown_destroy_ms\":%.1f,\"hide_ms\":%.1f,\"hidden_destroy_ms\":%.1f,\"never_shown_destroy_ms\":%.1f}\n",
           shown_destroy, hide, hidden_destroy, never_destroy);
    fflush(stdout);
    return 0;
}
