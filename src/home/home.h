// The Builder home: discovery (explicit, portable marker, game-launcher
// pointer file, per-user fall-back), the marker and pointer formats, path
// normalisation and the forming of paths under the home.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <windows.h>
#include "sizes.h"

struct vb_home {
    wchar_t path[k_path_chars]; // absolute and normalised (vb_home_full)
    int portable;               // 1 when the home holds a valid portable marker
    const char *how;            // how it was found, for the support log
};

// The run's home: written on the main thread before the worker starts,
// read-only afterwards; g_home_ok is 1 when it was found, prepared and
// published.
extern vb_home g_home;
extern int g_home_ok;

// None of these end the run or report: what does not fit or cannot be read
// is a result, for the caller to decide on. All may run on any thread.

// a, a backslash and b into dst of cap characters: 1, or 0 when it does not fit.
int vb_home_join(wchar_t *dst, size_t cap, const wchar_t *a, const wchar_t *b);
// The absolute normalised form of a drive or UNC path, without a trailing
// separator: 1, or 0 for a refused form (relative, device, \\?\) or one
// that does not fit.
int vb_home_full(wchar_t dst[k_path_chars], const wchar_t *path);
// Cuts the path to its parent folder: 1, or 0 at a drive or share root.
int vb_home_parent(wchar_t *path);
// Reads at most cap bytes of a file: 1 with *count; 0 when the file or its
// folder does not exist; -1 for any other failure.
int vb_home_bytes(const wchar_t *file, unsigned char *buf, size_t cap, size_t *count);
// The folder's portable marker: 1 valid; 0 absent; -1 unreadable, malformed,
// at a drive or share root, or a folder too long for the marker's path.
int vb_home_marked(const wchar_t *folder);
// Chooses the home (explicit, pointer file, marker walk, the folder beside the
// setup, fall-back): 1 with out filled, or 0 with out cleared.
int vb_home_discover(vb_home *out, const wchar_t *explicit_home, const wchar_t *exe_path, const wchar_t *fallback,
                     int game_launcher);
// Formats a path under the home, with single separators: its length, or -1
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
// (busy); up to tries attempts with pause_ms between. Gives the last result,
// -1 when the file stayed busy.
template <typename F> int while_busy(int tries, DWORD pause_ms, F attempt)
{
    for (int n = 1;; n++) {
        int r = attempt();
        if (r >= 0 || n >= tries)
            return r;
        Sleep(pause_ms);
    }
}
// 1 for the errors of a file that another program holds for a moment (a
// virus scanner, a reader): access denied and sharing violation.
inline int busy_error(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}
