// The support log: what every run did, one line per event, for whoever helps
// a user later. Lines go to setup.log in the Builder home (or, before a home
// is known or when none is, VelmorinBuilder-Setup.log in the user's temporary
// folder), each starting with the UTC time and the process id. The setup
// makes the file with a first line of its own (the mark) and writes only to
// a plain file with one name that begins with it: a home's setup.log that is
// not the setup's stays as it is, and the lines go to the temporary folder's
// log instead. The log never ends or slows a run: a write that fails is
// dropped, and the file is opened for each line, shared, so that a user can
// read it while a run goes on and two runs on one home append whole lines.
// Past 1 MiB the file becomes setup.log.1 (replacing the one before, when
// that is the setup's too; otherwise the full log starts anew) and a new one
// starts. Any thread.
#pragma once
#include <windows.h>
#include "base/sizes.h"

// Sends the lines from now on to the file of that name in folder (the home's
// setup.log: the home's layout names it), or to the temporary folder's
// VelmorinBuilder-Setup.log for a folder NULL.
void log_to(const wchar_t *folder, const wchar_t *name);
// The file the last line was written to: 1, or 0 ("") while none was.
int log_written(wchar_t out[k_path_chars]);
// Appends one line (printf-style, wide; line breaks in it become spaces).
void log_line(const wchar_t *fmt, ...);
// An address as the log shows it: without user information or query (both
// may carry secrets), as wide text into out.
void log_address(const char *url, wchar_t out[k_url_bytes]);
