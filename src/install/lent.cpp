// Folders lent by the current version to a take-over (lent.h): the record
// written before each move, and their way back after a failure or crash.
#include <stdio.h>
#include <string.h>
#include "base/files.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/tree.h"
#include "home/home.h"
#include "home/layout.h"
#include "install/home_lock.h"
#include "install/lent.h"
#include "text/lent_text.h"
#include "install/records.h"

// A per-user take-over moves folders out of the current version into the
// staging folder of the new one. Until the new version is current, those
// folders are only lent: the current version keeps a record of each (written
// before the folder moves) and stops counting as installed, and whatever ends
// the run before the new version is current (a failure, the window closed, a
// crash, a power cut) must give them back. The record lets the next run of
// any kind do that after a hard stop.

// The version folder's record: 1 when it is there and in form, else 0.
static int read_lent(const wchar_t *version, lent_record *r)
{
    wchar_t path[k_path_chars];
    static unsigned char text[k_lent_bytes];
    size_t len = 0;
    memset(r, 0, sizeof *r);
    return path_join(path, ARRAYSIZE(path), version, k_lent_name) &&
           read_small_file(path, text, sizeof text, &len) == 1 && lent_record_read((const char *)text, len, r);
}

static int write_lent(const wchar_t *version, const lent_record *r)
{
    wchar_t path[k_path_chars];
    static char text[k_lent_bytes];
    return path_join(path, ARRAYSIZE(path), version, k_lent_name) &&
           lent_record_form(r, text, sizeof text) >= 0 && write_record(path, text);
}

// A lent folder's path in a version folder: 1, or 0 when it does not fit.
static int lent_path(wchar_t out[k_path_chars], const wchar_t *version, const char *folder)
{
    wchar_t wide[k_path_chars];
    return utf8_to_wide(folder, wide, ARRAYSIZE(wide)) && path_join(out, k_path_chars, version, wide);
}

int lend_folder(const wchar_t *version, const char *from, const char *to, const char *sha256, const wchar_t *folder)
{
    static lent_record r;
    if (!read_lent(version, &r) || !same_tag(r.from, from) || !same_tag(r.to, to)) {
        memset(&r, 0, sizeof r);
        strcpy_s(r.from, sizeof r.from, from);
        strcpy_s(r.to, sizeof r.to, to);
    }
    if (r.count == k_max_parts || strlen(sha256) != 64 ||
        !WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, folder, -1, r.folder[r.count], k_path_chars, NULL, NULL))
        return 0;
    strcpy_s(r.sha256[r.count], k_sha256_text, sha256);
    r.count++;
    return write_lent(version, &r);
}

void unlend_last(const wchar_t *version)
{
    static lent_record r;
    if (!read_lent(version, &r) || r.count == 0)
        return;
    r.count--;
    write_lent(version, &r);
}

static int exists(const wchar_t *path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// A plain file of the setup's at from moves to the name to (replacing it):
// 1, else 0 with nothing moved. A link or a second name is never moved: Wine
// would move what a link points at.
static int move_own(const wchar_t *from, const wchar_t *to)
{
    int not_plain = 0;
    unique_handle h(open_own(from, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0,
                             &not_plain));
    if (!h.valid())
        return 0;
    h.reset();
    return os().rename_over(from, to);
}

int set_installed_aside(const wchar_t *version, int *had)
{
    wchar_t installed[k_path_chars], aside[k_path_chars];
    *had = 0;
    if (!path_join(installed, ARRAYSIZE(installed), version, k_installed_name) ||
        !path_join(aside, ARRAYSIZE(aside), version, L"" VB_INSTALLED_ASIDE))
        return 0;
    *had = exists(installed);
    if (!*had)
        return 1;
    return move_own(installed, aside) || remove_name(installed);
}

int restore_installed(const wchar_t *version, const char *tag)
{
    wchar_t installed[k_path_chars], aside[k_path_chars];
    if (!path_join(installed, ARRAYSIZE(installed), version, k_installed_name) ||
        !path_join(aside, ARRAYSIZE(aside), version, L"" VB_INSTALLED_ASIDE))
        return 0;
    char kept[k_tag_bytes];
    read_tag_record(aside, kept);
    if (kept[0] && same_tag(kept, tag) && move_own(aside, installed))
        return 1;
    if (!write_record(installed, tag))
        return 0;
    remove_name(aside);
    return 1;
}

// The borrower, published but not current, gives a folder back: it is no
// version any more, but it stays the setup's (its installed.txt becomes its
// staging mark, by a rename where it can), so that the next run clears it.
// 1 when it no longer counts as installed.
static int no_longer_installed(const wchar_t *holder)
{
    wchar_t installed[k_path_chars], mark[k_path_chars];
    if (!path_join(installed, ARRAYSIZE(installed), holder, k_installed_name) ||
        !path_join(mark, ARRAYSIZE(mark), holder, k_staged_name))
        return 0;
    if (!exists(installed) || move_own(installed, mark))
        return 1;
    unique_handle(create_new(mark, GENERIC_WRITE, 0, 0));
    return remove_name(installed);
}

// Brings one lent folder back from where the borrower holds it: its staging
// folder, or the borrower itself when it was published but never became
// current (then it no longer counts as installed: it lacks the folder now).
// 1 when the folder is home; 0 when it is nowhere to be found; -1 when it is
// there but could not be moved.
static int bring_back(const wchar_t *versions, const wchar_t *version, const lent_record *r, unsigned i)
{
    wchar_t home_folder[k_path_chars];
    if (!lent_path(home_folder, version, r->folder[i]))
        return 0;
    if (exists(home_folder))
        return 1;
    // Only what the version's own parts record names goes back into it.
    if (!version_has_part(version, r->sha256[i]))
        return 0;
    if (link_on_way(version, home_folder))
        return 0;
    for (int published = 0; published <= 1; published++) {
        wchar_t holder[k_path_chars], held[k_path_chars];
        int named = published ? tag_folder(versions, r->to, holder) : tag_staging_folder(versions, r->to, holder);
        if (!named || !lent_path(held, holder, r->folder[i]))
            continue;
        DWORD attrs = GetFileAttributesW(held);
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || link_on_way(holder, held))
            continue;
        if (published && !no_longer_installed(holder))
            continue;
        wchar_t parent[k_path_chars];
        wcscpy_s(parent, ARRAYSIZE(parent), home_folder);
        cut_last_piece(parent);
        mkdirs(parent);
        if (os().move_file(held, home_folder)) {
            log_line(L"gave %ls back to %ls", held, home_folder);
            return 1;
        }
        log_line(L"could not give %ls back to %ls (Windows error %lu)", held, home_folder, GetLastError());
        return -1;
    }
    return 0;
}

int heal_current(const wchar_t *versions)
{
    char current[k_tag_bytes];
    current_tag(versions, current);
    wchar_t version[k_path_chars];
    if (!current[0] || !tag_folder(versions, current, version))
        return 1;
    static lent_record r;
    if (!read_lent(version, &r) || !same_tag(r.from, current))
        return 1;
    int whole = 1;
    for (unsigned i = 0; i < r.count; i++) {
        int back = bring_back(versions, version, &r, i);
        if (back < whole)
            whole = back;
    }
    if (whole != 1) {
        log_line(L"%ls still lacks folders it lent to %hs", version, r.to);
        return whole;
    }
    // Every folder is home again: the version counts as installed once more.
    wchar_t lent[k_path_chars];
    if (!path_join(lent, ARRAYSIZE(lent), version, k_lent_name) || !restore_installed(version, current))
        return 0;
    remove_name(lent);
    log_line(L"%ls is whole again", version);
    return 1;
}

// Held while the home's folders move for a take-over, and from publication
// to the records that make the new version current: a run given up by the
// user (the window closed) heals the home only between such steps. A mutex,
// so that a thread that ends while holding it does not hold it for ever.
static HANDLE g_moves;
static wchar_t g_versions[k_path_chars];

void moves_begin(void)
{
    if (g_moves)
        WaitForSingleObject(g_moves, INFINITE);
}

void moves_end(void)
{
    if (g_moves)
        ReleaseMutex(g_moves);
}

void heal_on_abort(const wchar_t *versions)
{
    if (!g_moves)
        g_moves = CreateMutexW(NULL, FALSE, NULL);
    wcscpy_s(g_versions, ARRAYSIZE(g_versions), versions);
}

int heal_now(void)
{
    if (!g_versions[0])
        return 1;
    moves_begin();
    int whole = heal_current(g_versions);
    moves_end();
    return whole;
}

void abandon_run(const wchar_t *why)
{
    if (!g_versions[0])
        return;
    // The worker goes no further once this holds the moves: the process ends
    // with it held.
    moves_begin();
    log_line(L"%ls", why);
    heal_current(g_versions);
}

void heal_home(const wchar_t *home)
{
    home_layout layout;
    wchar_t record[k_path_chars];
    if (!lay_out_home(home, 0, &layout).ok() || !current_record_path(layout.versions, record) || !exists(record))
        return;
    // A setup at work on the home has folders on their way: it gives them
    // back itself if it fails.
    unique_handle lock(try_lock_home(home));
    if (!lock.valid())
        return;
    heal_current(layout.versions);
}
