// Taking a part over from the current version (reuse.h) when it has the
// same archive: moved per-user (lent), copied in a portable home.
#include <string.h>
#include "base/files.h"
#include "base/own_file.h"
#include "base/platform.h"
#include "base/report.h"
#include "base/tree.h"
#include "home/home.h"
#include "home/layout.h"
#include "install/lent.h"
#include "install/records.h"
#include "install/reuse.h"

// Moves a folder of the current version (old_version, tag current) into the
// staging folder of tag: 1, or 0 with the version as it was. The folder is
// recorded as lent before it moves, and the version stops counting as
// installed, so that whatever ends the run before the new version is
// current gives it back (heal_current), and no run starts that version
// without it meanwhile.
static int lend(const wchar_t *old_version, const char *current, const char *tag, const char *sha256,
                const wchar_t *folder, const wchar_t *old_folder, const wchar_t *new_folder)
{
    wchar_t record[k_path_chars];
    if (home_path(record, L"%ls\\%ls", old_version, k_lent_name) < 0)
        return 0;
    moves_begin();
    int had = 0;
    int recorded = lend_folder(old_version, current, tag, sha256, folder);
    // From the first folder on, the version must not count as installed: a
    // later run of its tag (a rolled back list, a --tag run) would start a
    // Builder without its parts, or delete the staging folder that holds them.
    int moved = recorded && set_installed_aside(old_version, &had) && os().move_file(old_folder, new_folder);
    if (recorded && !moved) {
        // Nothing left the version in this step; when nothing had left it
        // before either, it is whole and installed again.
        unlend_last(old_version);
        if (had && restore_installed(old_version, current))
            remove_name(record);
    }
    moves_end();
    return moved;
}

// The folders taken over in this run, relative to the version. Two parts
// can share a folder (two archives of one tool) or nest; the first take-over
// brings the whole folder, with the other part's files in it.
static wchar_t g_taken[k_max_parts][k_path_chars];
static int g_taken_count;

static int inside_taken(const wchar_t *folder)
{
    for (int i = 0; i < g_taken_count; i++) {
        size_t n = wcslen(g_taken[i]);
        if (_wcsnicmp(folder, g_taken[i], n) == 0 && (folder[n] == 0 || folder[n] == L'\\'))
            return 1;
    }
    return 0;
}

static void taken(int k, int n, const wchar_t *folder)
{
    if (g_taken_count < (int)k_max_parts)
        wcscpy_s(g_taken[g_taken_count++], k_path_chars, folder);
    status(L"Part %d of %d unchanged: kept from the installed version", k, n);
}

int reuse_part(const setup_part *part, int k, int n, const wchar_t *versions, const wchar_t *staging, const char *tag,
               int portable)
{
    // Parts come in list order: part 1 starts a new run's record.
    if (k == 1)
        g_taken_count = 0;
    wchar_t folder[k_path_chars];
    if (!part_folder(part, folder))
        return 0;
    char current[k_tag_bytes];
    current_tag(versions, current);
    // A version never gives parts to itself: a repair takes nothing over.
    if (!current[0] || same_tag(current, tag))
        return 0;
    wchar_t old_version[k_path_chars], old_folder[k_path_chars], new_folder[k_path_chars];
    if (home_path(old_version, L"%ls\\%hs", versions, current) < 0 || !version_has_part(old_version, part->sha256) ||
        home_path(old_folder, L"%ls\\%ls", old_version, folder) < 0 ||
        home_path(new_folder, L"%ls\\%ls", staging, folder) < 0)
        return 0;
    // The folder of an earlier part of this run brought this one along, if the
    // current version still had it: it must be there now.
    if (inside_taken(folder)) {
        DWORD attrs = GetFileAttributesW(new_folder);
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || link_on_way(staging, new_folder))
            return 0;
        taken(k, n, folder);
        return 1;
    }
    if (GetFileAttributesW(old_folder) == INVALID_FILE_ATTRIBUTES)
        return 0;
    // A link on the way (say tools, a junction to a folder elsewhere) would
    // move or copy the user's own folder into the home, where the clean-up
    // deletes it with the old version.
    if (link_on_way(old_version, old_folder) || link_on_way(staging, new_folder))
        return 0;
    // What an earlier part of this run unpacked there is not the old folder's:
    // this part is unpacked beside it, and nothing here may replace or remove it.
    if (GetFileAttributesW(new_folder) != INVALID_FILE_ATTRIBUTES)
        return 0;
    wchar_t parent[k_path_chars];
    wcscpy_s(parent, ARRAYSIZE(parent), new_folder);
    cut_last_piece(parent);
    mkdirs(parent);
    if (portable) {
        // Copy, so that the current version stays whole until the swap. The
        // copy's target did not exist, so all of it is this copy's own.
        if (!copy_part_tree(old_folder, new_folder)) {
            rmtree(new_folder);
            return 0;
        }
    } else if (!lend(old_version, current, tag, part->sha256, folder, old_folder, new_folder)) {
        return 0;
    }
    taken(k, n, folder);
    return 1;
}
