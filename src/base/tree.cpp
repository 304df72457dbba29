// The walks of folder trees (tree.h): one listing open per level, on the
// extended-length form of the path.
#include <string.h>
#include "base/files.h"
#include "base/own_file.h"
#include "base/sizes.h"
#include "base/text.h"
#include "base/tree.h"

int is_dots(const wchar_t *name)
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
        if (!is_dots(fd.cFileName) && len + 1 + name_len + 3 <= k_long_path_chars) {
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

void delete_tree_file(const wchar_t *path)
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
    static const tree_visit remove = {delete_tree_file, remove_link, remove_folder};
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
        if (is_dots(fd.cFileName))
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
