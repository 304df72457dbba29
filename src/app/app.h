// Start-up, modes and user feedback: the process-wide state, the entry and
// the progress window. The reporting of status and fatal errors, which the
// rest of the program uses, has a header of its own (report.h).
#pragma once
#include <stdarg.h>
#include <windows.h>
#include "app/report.h"
#include "sizes.h"

// Posted by the worker to the window: a new status line or percentage; the
// run's end (wParam 0 after the Builder started, 1 after a fatal error).
#define WM_SETUP_STATUS (WM_APP + 1)
#define WM_SETUP_DONE (WM_APP + 2)

// Written by the main thread before the worker starts, read-only afterwards.
extern unsigned char g_headless; // 1 after "--cli": no window, errors to standard error
// The exit code of a run that started the Builder (the worker sets it).
extern int g_exit;
// The progress window and its controls; NULL before window_create.
extern HWND g_win;
extern HWND g_text;
extern HWND g_bar;
// Set on the main thread when the completion message of a started Builder arrives.
extern int g_run_done;

// entry.cpp: everything wWinMain does (main.cpp only forwards to it); gives
// the process's exit code. Main thread.
int setup_main(HINSTANCE inst, const wchar_t *cmdline, int show);

// window.cpp, all on the main thread.
// Creates and shows the progress window: 1, or 0 (error in GetLastError).
int window_create(HINSTANCE inst, int show);
// Runs the message loop until the window is gone.
void window_loop(void);
// The progress window's procedure: the worker's two messages, the status
// line's background, and the end of the loop when the window goes.
LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp);
