// Start-up, modes and user feedback: the process-wide state, the entry, the
// progress window and the reporting of status and fatal errors.
#pragma once
#include <stdarg.h>
#include <windows.h>

#define WM_SETUP_STATUS (WM_APP + 1)
#define WM_SETUP_DONE (WM_APP + 2)

extern wchar_t g_cmdline[2048];
extern unsigned char g_headless;
extern int g_home_ok;
extern int g_exit;
extern wchar_t g_status[512];
extern volatile LONG g_percent;
extern HWND g_win;
extern HWND g_text;
extern HWND g_bar;
extern int g_run_done;

// entry.cpp: everything wWinMain does; main.cpp only forwards to it.
int setup_main(HINSTANCE inst, const wchar_t *cmdline, int show);

// report.cpp
void status(const wchar_t *fmt, ...);
[[noreturn]] void fail(const wchar_t *fmt, ...);
void say_error(const wchar_t *text);
void status_read(wchar_t out[512]);
void report_init(void);
int format_cut(wchar_t *buf, int cap, const wchar_t *fmt, va_list args);
int format_text(wchar_t *buf, int cap, const wchar_t *fmt, ...);

// window.cpp
int window_create(HINSTANCE inst, int show);
void window_loop(void);
LRESULT CALLBACK wndproc(HWND win, UINT msg, WPARAM wp, LPARAM lp);
