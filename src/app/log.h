// The support log: what every run did, one line per event, for whoever helps
// a user later. Lines go to setup.log in the Builder home (or, before a home
// is known or when none is, VelmorinBuilder-Setup.log in the user's temporary
// folder), each starting with the UTC time and the process id. The log never
// ends or slows a run: a write that fails is dropped, and the file is opened
// for each line, shared, so that a user can read it while a run goes on and
// two runs on one home append whole lines. Past 1 MiB the file becomes
// setup.log.1 (replacing the one before) and a new one starts. Any thread.
#pragma once
#include <windows.h>
#include "sizes.h"

// Sends the lines from now on to folder\setup.log, or to the temporary
// folder's VelmorinBuilder-Setup.log for NULL.
void log_to(const wchar_t *folder);
// The file the lines go to ("" before log_to).
const wchar_t *log_path(void);
// Appends one line (printf-style, wide; line breaks in it become spaces).
void log_line(const wchar_t *fmt, ...);
// An address as the log shows it: without user information or query (both
// may carry secrets), as wide text into out.
void log_address(const char *url, wchar_t out[k_url_bytes]);
