// Start-up and the progress window: the entry and the window's own state.
// The reporting of status, the run's end and fatal errors, which the rest of
// the program uses, has a header of its own (report.h).
#pragma once
#include <windows.h>
#include "base/report.h"
#include "base/sizes.h"

// The progress window and its controls; NULL before window_create. Main
// thread only.
extern HWND g_win;
extern HWND g_text;
extern HWND g_bar;

// entry.cpp: everything wWinMain does (main.cpp only forwards to it); gives
// the process's exit code. Main thread.
int setup_main(HINSTANCE inst, const wchar_t *cmdline, int show);

// window.cpp, all on the main thread.
// Creates and shows the progress window and makes it the one that reports
// show (report_window): 1, or 0 (error in GetLastError).
int window_create(HINSTANCE inst, int show);
// Runs the message loop until the window is gone; gives the run's exit code:
// the code of WM_SETUP_DONE, else 1 (a fatal error, or the user closed the
// window before the run's end).
int window_loop(void);
// The progress window's procedure: the worker's messages, the status line's
// background, and the end of the loop when the window goes.
LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp);
