// The Builder home: discovery (explicit, portable marker, game-launcher
// pointer file, per-user fall-back), the marker and pointer formats, path
// normalisation and the forming of paths under the home.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <windows.h>
#include "base/sizes.h"

struct vb_home {
    wchar_t path[k_path_chars]; // absolute and normalised (vb_home_full)
    int portable;               // 1 when the home holds a valid portable marker
    const char *how;            // how it was found, in words for the support log
    // 1 when the user chose the folder (VELMORIN_SETUP_BASE, a portable home,
    // any folder but the per-user one): it may hold their own files, and
    // only what carries the setup's proof is the setup's there.
    int by_hand;
};


// None of these end the run or report: what does not fit or cannot be read
// is a result, for the caller to decide on. All may run on any thread.

// The absolute normalised form of a drive or UNC path, without a trailing
// separator: 1, or 0 for a refused form (relative, device, \\?\) or one
// that does not fit.
int vb_home_full(wchar_t dst[k_path_chars], const wchar_t *path);
// Cuts the path to its parent folder: 1, or 0 at a drive or share root.
int vb_home_parent(wchar_t *path);
// The folder's portable marker: 1 valid; 0 absent; -1 unreadable, malformed,
// at a drive or share root, or a folder too long for the marker's path.
int vb_home_marked(const wchar_t *folder);
// Chooses the home (explicit, pointer file, marker walk, the folder beside the
// setup, fall-back): 1 with out filled, or 0 with out cleared.
int vb_home_discover(vb_home *out, const wchar_t *explicit_home, const wchar_t *exe_path, const wchar_t *fallback,
                     int game_launcher);
