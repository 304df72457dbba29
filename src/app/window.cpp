#include "app/app.h"
#include <commctrl.h>

HWND g_win;
HWND g_text;
HWND g_bar;
// The run's exit code: set by the run's end. A window that closes without it
// (a fatal error, or the user closing it mid-run) must not report success.
static int g_end_code = 1;

static void show_progress(void)
{
    wchar_t line[k_status_chars];
    status_read(line);
    SetWindowTextW(g_text, line);
    LONG percent = progress_read();
    // A bar with the marquee style ignores positions (Windows and Wine alike),
    // so the style goes while a percentage shows and comes back with the
    // marquee.
    LONG style = GetWindowLongW(g_bar, GWL_STYLE);
    if (percent < 0) {
        SetWindowLongW(g_bar, GWL_STYLE, style | PBS_MARQUEE);
        SendMessageW(g_bar, PBM_SETMARQUEE, 1, 30);
    } else {
        SendMessageW(g_bar, PBM_SETMARQUEE, 0, 0);
        SetWindowLongW(g_bar, GWL_STYLE, style & ~PBS_MARQUEE);
        SendMessageW(g_bar, PBM_SETPOS, (WPARAM)percent, 0);
    }
}

LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_SETUP_DONE:
        g_end_code = (int)wp;
        DestroyWindow(win);
        return 0;
    case WM_SETUP_FAIL:
        // The worker has ended; the box is modal over the window, which
        // closes once the user has read it.
        MessageBoxW(win, (const wchar_t *)lp, k_setup_caption, MB_ICONERROR | MB_OK);
        HeapFree(GetProcessHeap(), 0, (void *)lp);
        g_end_code = 1;
        DestroyWindow(win);
        return 0;
    case WM_SETUP_STATUS:
        show_progress();
        return 0;
    case WM_CTLCOLORSTATIC:
        // The status line paints on the window's own background, not on the
        // dialog grey that a static control takes by default.
        SetBkColor((HDC)wp, GetSysColor(COLOR_WINDOW));
        return (LRESULT)GetSysColorBrush(COLOR_WINDOW);
    }
    return DefWindowProcW(win, msg, wp, lp);
}

int window_create(HINSTANCE inst, int show)
{
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);

    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = wndproc;
    wc.hInstance = inst;
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(NULL, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = L"VelmorinSetup";
    RegisterClassW(&wc);

    int x = (GetSystemMetrics(SM_CXSCREEN) - 460) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - 140) / 2;
    g_win = CreateWindowExW(0, L"VelmorinSetup", k_setup_caption, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x,
                            y, 460, 140, NULL, NULL, inst, NULL);
    if (!g_win)
        return 0;
    g_end_code = 1;
    report_window(g_win);
    g_text = CreateWindowExW(0, L"STATIC", L"Starting...", WS_CHILD | WS_VISIBLE | SS_LEFT, 16, 16, 412, 22, g_win,
                             NULL, inst, NULL);
    g_bar = CreateWindowExW(0, L"msctls_progress32", NULL, WS_CHILD | WS_VISIBLE | PBS_MARQUEE, 16, 48, 412, 20, g_win,
                            NULL, inst, NULL);
    HFONT font = CreateFontW(-15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
    SendMessageW(g_text, WM_SETFONT, (WPARAM)font, 1);
    SendMessageW(g_bar, PBM_SETMARQUEE, 1, 30);
    ShowWindow(g_win, show);
    return 1;
}

int window_loop(void)
{
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return g_end_code;
}
