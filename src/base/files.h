// Small file and path helpers that every part of the program uses: joining
// and forming paths, reading a small file whole, making folders, and waiting
// out a file that another program holds for a moment. None of these ends the
// run or reports: what does not fit or cannot be read is a result, for the
// caller to decide on. Any thread.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <windows.h>
#include "base/platform.h"
#include "base/sizes.h"

// a, a backslash and b into dst of cap characters: 1, or 0 when it does not fit.
int path_join(wchar_t *dst, size_t cap, const wchar_t *a, const wchar_t *b);
// Reads at most cap bytes of a file: 1 with *count; 0 when the file or its
// folder does not exist; -1 for any other failure.
int read_small_file(const wchar_t *file, unsigned char *buf, size_t cap, size_t *count);
// Formats a path (under the home), with single separators: its length, or -1
// when it does not fit (buf then holds it cut, terminated). The install's
// need_path is the form that ends the run instead.
int home_path(wchar_t buf[k_path_chars], const wchar_t *fmt, ...);
int home_vpath(wchar_t buf[k_path_chars], const wchar_t *fmt, va_list args);
// Creates the folder and its missing parents; failures show in the next step
// that uses the folder.
void mkdirs(const wchar_t *path);
// Turns every '/' of a path into '\' (names from a setup list use either).
void backslashes(wchar_t *path);
// Cuts the path at its last backslash, leaving the folder that holds it: 1,
// or 0 when it has none (the path is left as it is).
int cut_last_piece(wchar_t *path);

// Makes attempts while the file they need is busy for a moment (another
// program holds it): attempt gives 1 (done), 0 (failed for good) or -1
// (busy); up to tries attempts with pause_ms between (os().sleep_ms). Gives
// the last result, -1 when the file stayed busy.
template <typename F> int while_busy(int tries, DWORD pause_ms, F attempt)
{
    for (int n = 1;; n++) {
        int r = attempt();
        if (r >= 0 || n >= tries)
            return r;
        os().sleep_ms(pause_ms);
    }
}
// 1 for the errors of a file that another program holds for a moment (a
// virus scanner, a reader): access denied and sharing violation.
inline int busy_error(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}
