// Start-up, modes and user feedback: the process-wide state, the entry, the
// progress window and the reporting of status and fatal errors.
#pragma once
#include <stdarg.h>
#include <windows.h>
#include "sizes.h"

// Posted by the worker to the window: a new status line or percentage; the
// run's end (wParam 0 after the Builder started, 1 after a fatal error).
#define WM_SETUP_STATUS (WM_APP + 1)
#define WM_SETUP_DONE (WM_APP + 2)

// Written by the main thread before the worker starts, read-only afterwards.
extern unsigned char g_headless; // 1 after "--cli": no window, errors to standard error
extern int g_home_ok;            // 1 when g_home was found, prepared and published
// The exit code of a run that started the Builder (the worker sets it).
extern int g_exit;
// The status line and percentage: the worker writes, the window reads.
extern wchar_t g_status[k_status_chars];
extern volatile LONG g_percent; // -1: no percentage (the bar runs as a marquee)
// The progress window and its controls; NULL before window_create.
extern HWND g_win;
extern HWND g_text;
extern HWND g_bar;
// Set on the main thread when the completion message of a started Builder arrives.
extern int g_run_done;
// The home's lock while a run holds it (lock_home), else NULL: fail closes it
// before its message box, which may stay open for hours, so that other setups
// on the home go on meanwhile.
extern void *volatile g_home_lock;

// entry.cpp: everything wWinMain does (main.cpp only forwards to it); gives
// the process's exit code. Main thread.
int setup_main(HINSTANCE inst, const wchar_t *cmdline, int show);

// report.cpp
// Shows a status line (printf-style, cut to 511 characters). Worker only:
// the line has one writer.
void status(const wchar_t *fmt, ...);
// Reports a fatal error and ends the run; never returns. Headless: the
// message goes to standard error and the process ends with 1. With a window:
// a message box owned by it; on the main thread (or before the window
// exists) the process then ends with 1, on the worker the thread ends and
// the window closes, so setup_main gives 1.
[[noreturn]] void fail(const wchar_t *fmt, ...);
// Writes "error <text>" and a line feed to standard error, as UTF-8; nothing
// when there is no standard error. Any thread.
void say_error(const wchar_t *text);
// The status line as last written, never half of one. Main thread (the window).
void status_read(wchar_t out[k_status_chars]);
// Notes the main thread, for fail. Called first by setup_main.
void report_init(void);
// Format into cap characters: the length, or -1 when the text was cut (the
// buffer then holds the cut text, terminated). Any thread.
int format_cut(wchar_t *buf, int cap, const wchar_t *fmt, va_list args);
int format_text(wchar_t *buf, int cap, const wchar_t *fmt, ...);
// UTF-8 text into cap wide characters: 1, or 0 (out then "") when it is not
// valid UTF-8 or does not fit whole. Any thread.
int utf8_to_wide(const char *text, wchar_t *out, int cap);

// window.cpp, all on the main thread.
// Creates and shows the progress window: 1, or 0 (error in GetLastError).
int window_create(HINSTANCE inst, int show);
// Runs the message loop until the window is gone.
void window_loop(void);
// The progress window's procedure: the worker's two messages, the status
// line's background, and the end of the loop when the window goes.
LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp);
