// Status and failure reporting: the status line and the bar's percentage
// that the window shows, the end of a run, and the fatal error. What the
// worker and the entry report through; the window registers itself here
// (report_window) and reads what to show, and none of its own state is here
// (app.h). The text helpers these format with are text.h's.
#pragma once
#include <windows.h>
#include "base/result.h"
#include "base/sizes.h"
#include "base/text.h"

// The messages the worker posts to the window (report_window): something new
// to show; the run's end (wParam: the exit code); a fatal error (lParam: its
// message, a HeapAlloc'd copy that the window frees after showing it).
#define WM_SETUP_STATUS (WM_APP + 1)
#define WM_SETUP_DONE (WM_APP + 2)
#define WM_SETUP_FAIL (WM_APP + 3)
// The run has begun asking for the setup list (list_asked).
#define WM_SETUP_ASKING (WM_APP + 4)

// 1 once the run has ended its own way (finish_run or fail); a window closed
// before that gave the run up. Any thread.
int run_ended(void);

// Notes whether the run is headless (after "--cli": no window shows,
// failures go to standard error). Called first by setup_main.
void report_init(int headless);
// 1 when the run is headless (report_init). Any thread.
int run_headless(void);
// The window that shows the run and gets its messages (NULL: none); its bar
// starts with the marquee. Main thread, before the worker starts.
void report_window(HWND win);

// The run begins asking for the setup list: the window starts counting the
// time a user waits for it. Worker only, once a run.
void list_asked(void);
// The run holds a setup list that it read and trusted: from now on the
// download, not the list, is what the user waits for. Worker only.
void list_in_hand(void);
// A run starts one Builder at most: the one it installed (the worker) or the
// installed one the user chose instead (the window's thread). 1 for the first
// caller, which starts it; 0 for any later one, which starts none. Any
// thread.
int claim_builder_start(void);
// 1 once list_in_hand was called. Any thread.
int list_arrived(void);

// Shows a status line (printf-style, cut to 511 characters). Worker only:
// the line has one writer.
void status(const wchar_t *fmt, ...);
// Shows the bar at percent (0 to 100; -1: the marquee) at once. Costs no
// message to the window when the bar shows percent already, so a caller may
// report as often as it likes. Worker only.
void progress(LONG percent);
// What the window shows: the status line as last written (never half of
// one), and the bar's percentage. Any thread.
void status_read(wchar_t out[k_status_chars]);
LONG progress_read(void);
// Ends a run that went its whole way: the window closes and setup_main gives
// code. Worker only; the worker returns after it.
void finish_run(int code);
// Ends the run with the failure, which the steps gave back to the run's top
// (the install's work; only there). The message goes to the support log
// (log.h) too; the box names the file the run's lines went to ("Details:
// <path>" below the message, none when no line was written). Headless: the
// message alone goes to standard error, one line, and the run ends with 1.
// With a window: the window's thread shows the message box (owned by the
// window) and then ends the run with 1; with a version installed the box
// also offers to start that one, and Yes ends the run with 0 (app.h).
// Returns; the worker returns after it.
// Worker only.
void fail(const result &failure);
// Reports a failure that the caller ends the run after (it returns 1): the
// box, or headless the line on standard error. Main thread, before a worker
// runs.
void show_failure(const wchar_t *text);
// Writes "error <text>" and a line feed to standard error, as UTF-8; nothing
// when there is no standard error. Any thread.
void say_error(const wchar_t *text);
// The caption of every message box of the setup.
extern const wchar_t k_setup_caption[];
