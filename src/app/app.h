// Start-up and the progress window: the entry and the window's own state.
// The reporting of status, the run's end and fatal errors, which the rest of
// the program uses, has a header of its own (report.h).
#pragma once
#include <windows.h>
#include "base/report.h"
#include "base/sizes.h"
#include "home/home.h"

// The progress window and its controls; NULL before window_create. Main
// thread only.
extern HWND g_win;
extern HWND g_text;
extern HWND g_bar;
// The button that starts the installed version instead; NULL until the
// window offers it.
extern HWND g_start;

// entry.cpp: the tag of the version the home has installed and whole, the
// one a user may start instead of waiting for the network: current.txt names
// it, its installed.txt is there, its Builder is complete and it has lent no
// folders. "" when there is none. Any thread, while no run moves the home's
// folders.
void installed_tag(const vb_home *home, wchar_t tag[k_tag_bytes]);

// entry.cpp: everything wWinMain does (main.cpp only forwards to it); gives
// the process's exit code. Main thread.
int setup_main(HINSTANCE inst, const wchar_t *cmdline, int show);

// window.cpp, all on the main thread.
// Creates and shows the progress window and makes it the one that reports
// show (report_window): 1, or 0 (error in GetLastError).
int window_create(HINSTANCE inst, int show);
// The window's geometry at a DPI, in device pixels: the window's size (frame
// included) and its controls' places in its client area. At 96 DPI with one
// line of status and no button, 460 x 140 with the line at (16, 16), 412 x
// 22, and the bar at (16, 48), 412 x 20. text_height: the status line's
// height its text needs (less than one line: one line); button_width: the
// button's width, 0 while it is not shown.
struct window_layout {
    int width, height;
    RECT text, bar, button;
};
void lay_out_window(int dpi, int text_height, int button_width, window_layout *out);
// The DPI the window is laid out for now.
int window_dpi(void);
// What the window may offer when the run holds no setup list 5 s after it
// began asking, or when it fails: the home, and the tag installed_tag gave
// before the worker started ("" or NULL: no button; the failure's box looks
// at the home again). Before window_create's run; home outlives the window.
void window_offer(const vb_home *home, const wchar_t *tag);
// 1 when the user chose the installed Builder (the button, or Yes in the
// failure's box): the caller starts it once the loop has ended.
int window_chose_installed(void);
// Runs the message loop until the window is gone; gives the run's exit code:
// the code of WM_SETUP_DONE, 0 when the user chose the installed Builder,
// else 1 (a fatal error, or the user closed the window before the run's
// end).
int window_loop(void);
// The progress window's procedure: the worker's messages, the status line's
// background, and the end of the loop when the window goes.
LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp);
