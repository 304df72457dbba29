#include <stdio.h>
#include <wchar.h>
#include "app/app.h"

wchar_t g_status[k_status_chars];
volatile LONG g_percent = -1;
// The status line has one writer (the worker) and one reader (the window).
// It is handed over like a sequence lock: the writer makes the counter odd
// while it writes and even when the line is whole; the reader copies the line
// and keeps the copy only when the counter was even and unchanged around it.
// So the window shows the old line or the new one, never a half-written one,
// and neither side ever waits for the other for longer than one copy.
static volatile LONG g_status_seq;

int format_cut(wchar_t *buf, int cap, const wchar_t *fmt, va_list args)
{
    // _vsnwprintf stores at most cap - 1 characters and gives -1 when the text
    // was longer; either way the buffer is terminated here.
    int n = _vsnwprintf(buf, (size_t)(cap - 1), fmt, args);
    if (n < 0 || n > cap - 1) {
        buf[cap - 1] = 0;
        return -1;
    }
    buf[n] = 0;
    return n;
}

int format_text(wchar_t *buf, int cap, const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = format_cut(buf, cap, fmt, args);
    va_end(args);
    return n;
}

int utf8_to_wide(const char *text, wchar_t *out, int cap)
{
    // Without the flag, invalid bytes would turn into replacement characters
    // and a cut text would pass for a whole one.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, cap) > 0)
        return 1;
    if (cap > 0)
        out[0] = 0;
    return 0;
}

#if VELMORIN_TEST_HOOKS
// Test build only: every status line is appended to a file, one UTF-8 line
// each, for tests of headless runs, which show no window.
static void status_log(const wchar_t *line)
{
    wchar_t path[k_path_chars];
    DWORD n = GetEnvironmentVariableW(L"VELMORIN_STATUS_LOG", path, k_path_chars);
    if (n == 0 || n >= k_path_chars)
        return;
    char utf8[1600];
    int len = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, (int)sizeof utf8 - 1, NULL, NULL);
    if (len < 1)
        return;
    utf8[len - 1] = '\n';
    HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD done;
    WriteFile(h, utf8, (DWORD)len, &done, NULL);
    CloseHandle(h);
}
#endif

void status(const wchar_t *fmt, ...)
{
    wchar_t line[k_status_chars];
    va_list args;
    va_start(args, fmt);
    format_cut(line, k_status_chars, fmt, args);
    va_end(args);
#if VELMORIN_TEST_HOOKS
    status_log(line);
#endif
    InterlockedIncrement(&g_status_seq);
    memcpy((void *)g_status, line, sizeof line);
    InterlockedIncrement(&g_status_seq);
    PostMessageW(g_win, WM_SETUP_STATUS, 0, 0);
}

void progress(LONG percent)
{
    InterlockedExchange(&g_percent, percent);
    PostMessageW(g_win, WM_SETUP_STATUS, 0, 0);
}

void status_read(wchar_t out[k_status_chars])
{
    for (;;) {
        LONG before = InterlockedCompareExchange(&g_status_seq, 0, 0);
        if (before & 1) {
            SwitchToThread();
            continue;
        }
        memcpy(out, (const void *)g_status, sizeof g_status);
        MemoryBarrier();
        if (InterlockedCompareExchange(&g_status_seq, 0, 0) == before)
            break;
    }
    out[k_status_chars - 1] = 0;
}

void say_error(const wchar_t *text)
{
    char utf8[2040];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, NULL, NULL);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (n < 1 || err == NULL || err == INVALID_HANDLE_VALUE)
        return;
    DWORD done;
    WriteFile(err, "error ", 6, &done, NULL);
    WriteFile(err, utf8, (DWORD)(n - 1), &done, NULL);
    WriteFile(err, "\n", 1, &done, NULL);
}

static DWORD g_main_thread;

// Called once by the entry so that fail can tell where it runs.
void report_init(void)
{
    g_main_thread = GetCurrentThreadId();
}

void *volatile g_home_lock;

void fail(const wchar_t *fmt, ...)
{
    wchar_t text[k_message_chars];
    va_list args;
    va_start(args, fmt);
    format_cut(text, k_message_chars, fmt, args);
    va_end(args);
    HANDLE lock = InterlockedExchangePointer(&g_home_lock, NULL);
    if (lock)
        CloseHandle(lock);
    if (g_headless) {
        say_error(text);
        ExitProcess(1);
    }
    MessageBoxW(g_win, text, L"Velmorin Builder setup", MB_ICONERROR | MB_OK);
    // Before the window exists (the entry's own paths) nobody waits for a
    // completion message: the run ends here.
    if (!g_win || GetCurrentThreadId() == g_main_thread)
        ExitProcess(1);
    PostMessageW(g_win, WM_SETUP_DONE, 1, 0);
    ExitThread(1);
}
