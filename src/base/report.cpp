// The status line, the bar's percentage, the run's end and the fatal error
// (report.h), shared by the worker and the window under one lock.
#include <stdio.h>
#include <wchar.h>
#include "base/log.h"
#include "base/report.h"

const wchar_t k_setup_caption[] = L"Velmorin Builder setup";

// What the window shows. The worker writes it and the window copies it, each
// under the lock, so the window shows the old line or the new one, never a
// half-written one; a copy of 1 KiB is all either side ever waits for.
static SRWLOCK g_view_lock = SRWLOCK_INIT;
static wchar_t g_line[k_status_chars];
static LONG g_percent = -1;
static HWND g_window;
// Set once by report_init: failures go to standard error, no box shows.
static int g_no_window;
static volatile LONG g_ended;
// Written by the worker, read by the window's thread.
static volatile LONG g_list_in_hand;

int run_ended(void)
{
    return InterlockedCompareExchange(&g_ended, 0, 0) != 0;
}

void list_asked(void)
{
    PostMessageW(g_window, WM_SETUP_ASKING, 0, 0);
}

void list_in_hand(void)
{
    InterlockedExchange(&g_list_in_hand, 1);
}

static volatile LONG g_start_claimed;

int claim_builder_start(void)
{
    return InterlockedCompareExchange(&g_start_claimed, 1, 0) == 0;
}

int list_arrived(void)
{
    return InterlockedCompareExchange(&g_list_in_hand, 0, 0) != 0;
}

void report_init(int headless)
{
    g_no_window = headless;
}

int run_headless(void)
{
    return g_no_window;
}

void report_window(HWND win)
{
    AcquireSRWLockExclusive(&g_view_lock);
    g_window = win;
    // A new bar runs its marquee.
    g_percent = -1;
    ReleaseSRWLockExclusive(&g_view_lock);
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
    AcquireSRWLockExclusive(&g_view_lock);
    memcpy(g_line, line, sizeof line);
    ReleaseSRWLockExclusive(&g_view_lock);
    PostMessageW(g_window, WM_SETUP_STATUS, 0, 0);
}

void progress(LONG percent)
{
    AcquireSRWLockExclusive(&g_view_lock);
    int changed = g_percent != percent;
    g_percent = percent;
    ReleaseSRWLockExclusive(&g_view_lock);
    // The download calls this for every read (64 KiB), about 40 times per
    // percent of a 256 MiB part. Under Wine each post is a round trip to its
    // server and wakes the window's thread, which then sets the line and the
    // bar again: only a new percentage is worth that. The window reads the
    // line and the percentage together whatever message it got, so a status
    // line posted after a change shows both.
    if (changed)
        PostMessageW(g_window, WM_SETUP_STATUS, 0, 0);
}

void status_read(wchar_t out[k_status_chars])
{
    AcquireSRWLockShared(&g_view_lock);
    memcpy(out, g_line, sizeof g_line);
    ReleaseSRWLockShared(&g_view_lock);
}

LONG progress_read(void)
{
    AcquireSRWLockShared(&g_view_lock);
    LONG percent = g_percent;
    ReleaseSRWLockShared(&g_view_lock);
    return percent;
}

void finish_run(int code)
{
    InterlockedExchange(&g_ended, 1);
    PostMessageW(g_window, WM_SETUP_DONE, (WPARAM)code, 0);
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

// The message box's text: the message, and below it the log that the run's
// lines went to (none when no line could be written). Headless, standard
// error has the message alone: callers read that one line.
static void box_text(const wchar_t *text, wchar_t out[k_message_chars + k_path_chars + 16])
{
    wchar_t written[k_path_chars];
    if (log_written(written))
        format_text(out, k_message_chars + k_path_chars + 16, L"%ls\n\nDetails: %ls", text, written);
    else
        format_text(out, k_message_chars + k_path_chars + 16, L"%ls", text);
}

void show_failure(const wchar_t *text)
{
    log_line(L"failed: %ls", text);
    if (g_no_window) {
        say_error(text);
        return;
    }
    wchar_t boxed[k_message_chars + k_path_chars + 16];
    box_text(text, boxed);
    MessageBoxW(NULL, boxed, k_setup_caption, MB_ICONERROR | MB_OK);
}

void fail(const result &failure)
{
    const wchar_t *text = failure.message();
    InterlockedExchange(&g_ended, 1);
    log_line(L"failed: %ls", text);
    if (g_no_window) {
        say_error(text);
        finish_run(1);
        return;
    }
    wchar_t boxed[k_message_chars + k_path_chars + 16];
    box_text(text, boxed);
    // The window's thread shows the box: it owns the window, and the box
    // then ends the run there.
    size_t bytes = (wcslen(boxed) + 1) * sizeof(wchar_t);
    wchar_t *copy = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, bytes);
    if (copy) {
        memcpy(copy, boxed, bytes);
        if (PostMessageW(g_window, WM_SETUP_FAIL, 0, (LPARAM)copy))
            return;
        HeapFree(GetProcessHeap(), 0, copy);
    }
    // When the window cannot be told, the box shows here and the run ends
    // with it.
    MessageBoxW(g_window, boxed, k_setup_caption, MB_ICONERROR | MB_OK);
    ExitProcess(1);
}
