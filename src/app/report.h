// Status and failure reporting: the status line and the bar's percentage
// that the window shows, the fatal error that ends a run, and the text
// helpers they format with. What the worker, the home and the network need
// to report through; none of the window's own state is here (app.h).
#pragma once
#include <stdarg.h>
#include <windows.h>
#include "sizes.h"

// The status line and percentage: the worker writes, the window reads.
extern wchar_t g_status[k_status_chars];
extern volatile LONG g_percent; // -1: no percentage (the bar runs as a marquee)
// The home's lock while a run holds it (lock_home), else NULL: fail closes it
// before its message box, which may stay open for hours, so that other setups
// on the home go on meanwhile.
extern void *volatile g_home_lock;

// Shows a status line (printf-style, cut to 511 characters). Worker only:
// the line has one writer.
void status(const wchar_t *fmt, ...);
// Shows the bar at percent (0 to 100; -1: the marquee) at once. Worker only.
void progress(LONG percent);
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
