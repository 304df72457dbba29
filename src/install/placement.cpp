#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/report.h"
#include "home/home.h"
#include "install/install.h"
#include "install/space.h"

int move_published(const wchar_t *from, const wchar_t *to, DWORD *error)
{
    // A virus scanner often holds files that were just unpacked for a few
    // seconds (80 x 250 ms).
    return while_busy(80, 250, [&] {
               if (os().move_file(from, to))
                   return 1;
               *error = GetLastError();
               return busy_error(*error) ? -1 : 0;
           }) == 1;
}

static int dots(const wchar_t *name)
{
    return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

// Removes a folder link alone, never its target. Windows removes one with
// RemoveDirectoryW; Wine shows a Unix link as such a folder but deletes it only
// as a file.
static void remove_link(const wchar_t *path)
{
    if (!RemoveDirectoryW(path))
        DeleteFileW(path);
}

// Deletion works on the extended-length form of the path (\\?\C:\..., or
// \\?\UNC\server\share\...), where the limit of 259 characters does not
// hold: a backup (".rollback-<pid>-<ticks>") or a ".gone" name makes every
// path inside a version longer, and a version whose own paths fit must still
// go. The paths given here are normalised (no "." or ".." pieces, single
// backslashes), which the extended form requires. One buffer serves the whole
// walk: walks run on the worker thread alone.
static wchar_t walk_buf[k_long_path_chars];

// The walk keeps one listing open per level instead of recursing: a tree of
// thousands of levels (each level takes at least two characters of the
// path) must not overflow the worker's stack.
static const size_t k_max_depth = k_long_path_chars / 2;
static HANDLE walk_finds[k_max_depth];
static size_t walk_lens[k_max_depth];

struct tree_visit {
    void (*file)(const wchar_t *path);   // a file, or a link to one
    void (*link)(const wchar_t *path);   // a folder link: its target is never entered
    void (*folder)(const wchar_t *path); // a folder, after everything in it
};

static HANDLE open_listing(size_t len, WIN32_FIND_DATAW *fd)
{
    if (len + 3 > k_long_path_chars)
        return INVALID_HANDLE_VALUE;
    memcpy(walk_buf + len, L"\\*", 3 * sizeof(wchar_t));
    HANDLE find = FindFirstFileW(walk_buf, fd);
    walk_buf[len] = 0;
    return find;
}

static void walk(size_t root_len, const tree_visit *visit)
{
    WIN32_FIND_DATAW fd;
    size_t depth = 0;
    walk_lens[0] = root_len;
    walk_finds[0] = open_listing(root_len, &fd);
    int got = walk_finds[0] != INVALID_HANDLE_VALUE;
    for (;;) {
        size_t len = walk_lens[depth];
        if (!got) {
            if (walk_finds[depth] != INVALID_HANDLE_VALUE)
                FindClose(walk_finds[depth]);
            walk_buf[len] = 0;
            visit->folder(walk_buf);
            if (depth == 0)
                return;
            depth--;
            got = FindNextFileW(walk_finds[depth], &fd);
            continue;
        }
        size_t name_len = wcslen(fd.cFileName);
        if (!dots(fd.cFileName) && len + 1 + name_len + 3 <= k_long_path_chars) {
            walk_buf[len] = L'\\';
            memcpy(walk_buf + len + 1, fd.cFileName, (name_len + 1) * sizeof(wchar_t));
            int folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (folder && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && depth + 1 < k_max_depth) {
                depth++;
                walk_lens[depth] = len + 1 + name_len;
                walk_finds[depth] = open_listing(walk_lens[depth], &fd);
                got = walk_finds[depth] != INVALID_HANDLE_VALUE;
                continue;
            }
            if (folder && (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                visit->link(walk_buf);
            else if (!folder)
                visit->file(walk_buf);
            walk_buf[len] = 0;
        }
        got = FindNextFileW(walk_finds[depth], &fd);
    }
}

// The extended-length form of a normalised path in walk_buf: its length, or
// 0 when it does not fit.
static size_t long_form(const wchar_t *path)
{
    int n;
    if (path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?')
        n = format_text(walk_buf, k_long_path_chars, L"%ls", path);
    else if (path[0] == L'\\' && path[1] == L'\\')
        n = format_text(walk_buf, k_long_path_chars, L"\\\\?\\UNC\\%ls", path + 2);
    else
        n = format_text(walk_buf, k_long_path_chars, L"\\\\?\\%ls", path);
    return n > 0 ? (size_t)n : 0;
}

// The fresh file's name beside a file that rmtree removes by its name.
static wchar_t scratch_buf[k_long_path_chars];

static void delete_file(const wchar_t *path)
{
    // By its name alone: a link to a file, or a second name of one, that
    // lies in the tree loses that name, and its target (which may be a file
    // of the user's anywhere) stays whole. Wine shows a Unix link to a file
    // as the file itself, and DeleteFileW there deletes the target.
    if (remove_long_name(path, scratch_buf, ARRAYSIZE(scratch_buf)))
        return;
    // A read-only file that the handle check cannot reach (a path past 259
    // characters) is made writable by its attributes; a link to a file
    // shows its reparse point on Windows and keeps its target's.
    DWORD attrs = GetFileAttributesW(path);
    if (wcslen(path) >= k_path_chars + 4 && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        !(attrs & FILE_ATTRIBUTE_REPARSE_POINT) && SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL))
        remove_long_name(path, scratch_buf, ARRAYSIZE(scratch_buf));
}

static void remove_folder(const wchar_t *path)
{
    RemoveDirectoryW(path);
}

void rmtree(const wchar_t *path)
{
    // Only a folder is deleted: a file, or a link to one, is left as it is.
    DWORD attrs = GetFileAttributesW(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return;
    // A folder link given as the tree itself is removed alone: its target may
    // lie anywhere, outside the home.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        remove_link(path);
        return;
    }
    static const tree_visit remove = {delete_file, remove_link, remove_folder};
    size_t n = long_form(path);
    if (n)
        walk(n, &remove);
}

// Writes a file's cached data to the disk. A file that cannot be opened for
// writing (read-only) is left to the system's own write-back.
static void flush_file(const wchar_t *path)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    FlushFileBuffers(h);
    CloseHandle(h);
}

static void leave_alone(const wchar_t *)
{
}

void flush_tree(const wchar_t *path)
{
    static const tree_visit flush = {flush_file, leave_alone, leave_alone};
    size_t n = long_form(path);
    if (n)
        walk(n, &flush);
}

int link_on_way(const wchar_t *base, const wchar_t *path)
{
    size_t base_len = wcslen(base);
    if (_wcsnicmp(path, base, base_len) != 0 || (path[base_len] != 0 && path[base_len] != L'\\'))
        return 1;
    wchar_t piece[k_path_chars];
    if (wcslen(path) >= ARRAYSIZE(piece))
        return 1;
    wcscpy_s(piece, ARRAYSIZE(piece), path);
    for (size_t i = base_len;; i++) {
        if (piece[i] != L'\\' && piece[i] != 0)
            continue;
        wchar_t keep = piece[i];
        piece[i] = 0;
        // The listing tells a link even where the attributes of its path
        // describe the target (Wine).
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW(piece, &fd);
        DWORD attrs = GetFileAttributesW(piece);
        piece[i] = keep;
        if (find != INVALID_HANDLE_VALUE) {
            FindClose(find);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                return 1;
        }
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
            return 1;
        if (!keep)
            return 0;
    }
}

int copy_part_tree(const wchar_t *from, const wchar_t *to)
{
    DWORD attrs = GetFileAttributesW(from);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
        return CopyFileW(from, to, TRUE) != 0;
    if (!CreateDirectoryW(to, NULL))
        return 0;
    size_t from_len = wcslen(from), to_len = wcslen(to);
    wchar_t pattern[k_path_chars];
    if (from_len + 3 > ARRAYSIZE(pattern))
        return 0;
    memcpy(pattern, from, from_len * sizeof(wchar_t));
    memcpy(pattern + from_len, L"\\*", 3 * sizeof(wchar_t));
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    int ok = 1;
    do {
        if (dots(fd.cFileName))
            continue;
        size_t name_len = wcslen(fd.cFileName);
        // The listing tells a link even where the attributes of its path
        // describe the target (Wine).
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || from_len + 1 + name_len + 1 > k_path_chars ||
            to_len + 1 + name_len + 1 > k_path_chars) {
            ok = 0;
            break;
        }
        wchar_t src[k_path_chars], dst[k_path_chars];
        format_text(src, ARRAYSIZE(src), L"%ls\\%ls", from, fd.cFileName);
        format_text(dst, ARRAYSIZE(dst), L"%ls\\%ls", to, fd.cFileName);
        if (!copy_part_tree(src, dst)) {
            ok = 0;
            break;
        }
    } while (FindNextFileW(find, &fd));
    if (ok)
        ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return ok;
}

result prepare_staging(const wchar_t *staging, int portable)
{
    // The version of the same tag stays where it is until its replacement is
    // published: it may be the one current.txt names, and a run that fails
    // before its swap must leave something to start.
    rmtree(staging);
    mkdirs(staging);
    wchar_t marker[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, marker, L"%ls\\%ls", staging, k_staged_name));
    unique_handle(CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    return result();
}

result rename_part(const setup_part *part, const wchar_t *staging, const wchar_t *dest, int k, int n,
                   const vb_home *home)
{
    if (strcmp(part->rename_from, "-") == 0 || strcmp(part->rename_to, "-") == 0)
        return result();
    wchar_t from_name[k_path_chars], to_name[k_path_chars];
    if (!utf8_to_wide(part->rename_from, from_name, ARRAYSIZE(from_name)) ||
        !utf8_to_wide(part->rename_to, to_name, ARRAYSIZE(to_name)))
        return failure(L"%ls", k_bad_name);
    wchar_t from[k_path_chars], to[k_path_chars];
    RETURN_IF_FAILED(need_path(home->portable, from, L"%ls\\%ls", dest, from_name));
    RETURN_IF_FAILED(need_path(home->portable, to, L"%ls\\%ls", dest, to_name));
    if (GetFileAttributesW(to) != INVALID_FILE_ATTRIBUTES)
        return result();
    DWORD error = ERROR_CANT_ACCESS_FILE;
    // A folder link that an archive made would carry the rename outside the
    // version.
    if (link_on_way(staging, from) || link_on_way(staging, to))
        return failure_code(error, L"Could not set up part %d of %d (renaming %ls, Windows error %lu).", k, n, from_name, error);
    if (move_published(from, to, &error)) {
        log_line(L"renamed %ls to %ls", from, to);
        return result();
    }
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        return failure_code(error, L"Could not set up part %d of %d (renaming %ls, Windows error %lu). Another program is holding the "
             L"files just unpacked, often an antivirus scan: run the setup again, and if it happens again allow the "
             L"folder %ls in it.",
             k, n, from_name, error, home->path);
    return failure_code(error, L"Could not set up part %d of %d (renaming %ls, Windows error %lu).", k, n, from_name, error);
}

static const wchar_t k_finish[] = L"Could not finish installing into %ls (Windows error %lu). A preserved repair "
                                  L"backup, if restoration was blocked, is beside it as .rollback-*.";

result publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, const setup_list *list,
                       int portable)
{
    wchar_t staged[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, staged, L"%ls\\%ls", staging, run));
    backslashes(staged);
    if (!builder_ready(staged))
        return failure(L"The Builder or its self-contained .NET runtime is incomplete after unpacking (%ls). Your antivirus "
             L"may have quarantined files from %ls. Check its quarantine/history, then run the setup again. No "
             L"complete installation was published.",
             staged, staging);
    crash_point("tested");
    // What tar wrote may still sit in the write cache; once installed.txt
    // names the version, the clean-up deletes what it replaces, and a power
    // cut then must not leave files of zeroes with nothing to fall back to.
    flush_tree(staging);
    DWORD error = 0;
    if (GetFileAttributesW(version) != INVALID_FILE_ATTRIBUTES) {
        // A version of the same tag (a repair, or a run after one that failed)
        // is swapped out whole, and back in when the swap fails.
        wchar_t backup[k_path_chars];
        if (home_path(backup, L"%ls" VB_BACKUP_MARK L"%lu-%llu", version, GetCurrentProcessId(), GetTickCount64()) < 0)
            return path_too_long(portable, backup);
        if (!MoveFileW(version, backup)) {
            error = GetLastError();
            return failure_code(error, k_finish, version, error);
        }
        log_line(L"moved %ls aside to %ls", version, backup);
        crash_point("backup");
        if (!move_published(staging, version, &error)) {
            log_line(L"publishing %ls failed (Windows error %lu); %ls goes back", version, error, backup);
            MoveFileW(backup, version); // the swap's error is the one to report
            return failure_code(error, k_finish, version, error);
        }
        log_line(L"published %ls as %ls", staging, version);
        crash_point("swapped");
        rmtree(backup);
        log_line(L"removed %ls", backup);
        crash_point("backup-removed");
    } else if (!move_published(staging, version, &error)) {
        return failure_code(error, k_finish, version, error);
    } else {
        log_line(L"published %ls as %ls", staging, version);
        crash_point("swapped");
    }
    wchar_t installed[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, installed, L"%ls\\%ls", version, k_installed_name));
    if (!write_record(installed, list->tag)) {
        DWORD error = GetLastError();
        log_line(L"could not write %ls (Windows error %lu)", installed, error);
        // On a full drive the run stops here, before current.txt moves: what
        // the installed version lent goes back to it, and it stays current.
        if (disk_full_error(error))
            return space_failure_at(version);
    }
    crash_point("installed");
    write_parts(version, list->parts, list->part_count);
    crash_point("parts");
    return result();
}

// The length of the name without a ".rollback-<pid>-<ticks>" ending, as
// publish_version names a backup; 0 when it has none.
static size_t backup_base(const wchar_t *name)
{
    const wchar_t *p = NULL;
    for (const wchar_t *q = name; (q = wcschr(q, L'.')) != NULL; q++)
        if (_wcsnicmp(q, L"" VB_BACKUP_MARK, ARRAYSIZE(VB_BACKUP_MARK) - 1) == 0)
            p = q;
    if (!p || p == name)
        return 0;
    int digits = 0, dashes = 0;
    for (const wchar_t *d = p + 10; *d; d++) {
        if (*d == L'-' && digits > 0 && dashes == 0) {
            dashes = 1;
            digits = 0;
        } else if (*d >= L'0' && *d <= L'9') {
            digits++;
        } else {
            return 0;
        }
    }
    return dashes == 1 && digits > 0 ? (size_t)(p - name) : 0;
}

static int ends_with(const wchar_t *name, size_t len, const wchar_t *end)
{
    size_t n = wcslen(end);
    return len > n && CompareStringOrdinal(name + len - n, (int)n, end, (int)n, TRUE) == CSTR_EQUAL;
}

// The clean-up never ends the run: a name too long to look into (a user's
// folder in a portable home) is simply not the setup's.
static int holds(const wchar_t *folder, const wchar_t *name)
{
    wchar_t path[k_path_chars];
    return path_join(path, ARRAYSIZE(path), folder, name) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// 1 when the record in the folder names the version (the first len
// characters of base).
static int names(const wchar_t *folder, const wchar_t *record, const wchar_t *base, size_t len)
{
    wchar_t path[k_path_chars], tag[k_tag_bytes];
    char text[k_tag_bytes];
    if (len == 0 || len >= k_tag_bytes || !path_join(path, ARRAYSIZE(path), folder, record))
        return 0;
    read_tag_record(path, text);
    return text[0] && utf8_to_wide(text, tag, ARRAYSIZE(tag)) &&
           CompareStringOrdinal(tag, -1, base, (int)len, TRUE) == CSTR_EQUAL;
}

// The files by which a folder under versions shows it is the setup's own.
// They go last when it is deleted, so that a deletion stopped half-way
// leaves a folder the next clean-up still knows.
static const wchar_t *const k_proofs[] = {k_installed_name, k_lent_name, k_staged_name, k_parts_name,
                                          L"" VB_INSTALLED_ASIDE};

// 1 when a folder under versions is provably the setup's own: a version whose
// installed.txt (or record of lent folders) names it, a folder it staged (its
// marker), or a ".gone" or rollback backup name of such a folder. The
// versions folder of a home chosen by hand may hold anything else, whatever
// its name or files, and a record (previous.txt) may name such a folder: that
// is not the setup's to delete.
static int setup_folder(const wchar_t *full, const wchar_t *name)
{
    size_t len = wcslen(name);
    if (ends_with(name, len, L"" VB_GONE_END))
        len -= 5;
    wchar_t base[k_path_chars];
    wcsncpy_s(base, ARRAYSIZE(base), name, len);
    size_t kept = backup_base(base);
    if (kept)
        len = kept;
    return holds(full, k_staged_name) || names(full, k_installed_name, base, len) ||
           names(full, k_lent_name, base, len);
}

// Deletes a folder of the setup's, its proofs last.
static void remove_setup_folder(const wchar_t *path)
{
    wchar_t pattern[k_path_chars];
    DWORD attrs = GetFileAttributesW(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ||
        home_path(pattern, L"%ls\\*", path) < 0) {
        rmtree(path);
        return;
    }
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            int proof = 0;
            for (const wchar_t *p : k_proofs)
                proof |= CompareStringOrdinal(fd.cFileName, -1, p, -1, TRUE) == CSTR_EQUAL;
            wchar_t child[k_path_chars];
            if (dots(fd.cFileName) || proof || home_path(child, L"%ls\\%ls", path, fd.cFileName) < 0)
                continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                rmtree(child);
            else
                delete_file(child);
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    rmtree(path);
}

void remove_old_versions(const wchar_t *versions, const char *tag)
{
    wchar_t keep[k_tag_bytes];
    if (!utf8_to_wide(tag, keep, ARRAYSIZE(keep)))
        return;
    wchar_t pattern[k_path_chars];
    if (home_path(pattern, L"%ls\\*", versions) < 0)
        return;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        // A folder link is nobody's version: neither it nor what it leads to
        // is the setup's to delete.
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            dots(fd.cFileName))
            continue;
        // Windows takes "Beta-1" and "beta-1" for one folder: the version
        // that stays is found the way the file system finds it.
        if (CompareStringOrdinal(fd.cFileName, -1, keep, -1, TRUE) == CSTR_EQUAL)
            continue;
        wchar_t full[k_path_chars], gone[k_path_chars];
        if (home_path(full, L"%ls\\%ls", versions, fd.cFileName) < 0 || !setup_folder(full, fd.cFileName))
            continue;
        size_t len = wcslen(fd.cFileName);
        if (ends_with(fd.cFileName, len, L"" VB_GONE_END)) {
            remove_setup_folder(full);
            log_line(L"removed %ls", full);
            continue;
        }
        if (home_path(gone, L"%ls" VB_GONE_END, full) >= 0 && MoveFileW(full, gone)) {
            remove_setup_folder(gone);
            log_line(L"removed %ls", full);
        }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}
