#include <string.h>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"
#include "launch/launch.h"

static BOOL WINAPI move_file(const wchar_t *from, const wchar_t *to)
{
    return MoveFileW(from, to);
}

BOOL(WINAPI *g_move_file)(const wchar_t *from, const wchar_t *to) = move_file;
DWORD g_move_pause_ms = 250;

int move_published(const wchar_t *from, const wchar_t *to, DWORD *error)
{
    // A virus scanner often holds files that were just unpacked for a few
    // seconds; only those two errors are worth waiting for.
    for (int attempt = 1;; attempt++) {
        if (g_move_file(from, to))
            return 1;
        *error = GetLastError();
        if (attempt == 80 || (*error != ERROR_ACCESS_DENIED && *error != ERROR_SHARING_VIOLATION))
            return 0;
        Sleep(g_move_pause_ms);
    }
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
// go. The paths given here are normalised (no "." or ".." pieces, backslashes
// only), which the extended form requires. One buffer serves the whole walk:
// deletion runs on the worker thread alone.
static wchar_t rmtree_buf[k_long_path_chars];

static void rmtree_walk(size_t len)
{
    if (len + 3 > k_long_path_chars)
        return;
    memcpy(rmtree_buf + len, L"\\*", 3 * sizeof(wchar_t));
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(rmtree_buf, &fd);
    rmtree_buf[len] = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            size_t name_len = wcslen(fd.cFileName);
            if (dots(fd.cFileName) || len + 1 + name_len + 3 > k_long_path_chars)
                continue;
            rmtree_buf[len] = L'\\';
            memcpy(rmtree_buf + len + 1, fd.cFileName, (name_len + 1) * sizeof(wchar_t));
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                rmtree_walk(len + 1 + name_len);
            } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_link(rmtree_buf);
            } else {
                SetFileAttributesW(rmtree_buf, FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(rmtree_buf);
            }
            rmtree_buf[len] = 0;
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    RemoveDirectoryW(rmtree_buf);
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
    int n;
    if (path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?')
        n = format_text(rmtree_buf, k_long_path_chars, L"%ls", path);
    else if (path[0] == L'\\' && path[1] == L'\\')
        n = format_text(rmtree_buf, k_long_path_chars, L"\\\\?\\UNC\\%ls", path + 2);
    else
        n = format_text(rmtree_buf, k_long_path_chars, L"\\\\?\\%ls", path);
    if (n > 0)
        rmtree_walk((size_t)n);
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

void prepare_staging(const wchar_t *staging, const wchar_t *version, int portable)
{
    rmtree(staging);
    if (!portable)
        rmtree(version);
    mkdirs(staging);
}

void rename_part(const setup_part *part, const wchar_t *dest, int k, int n)
{
    if (strcmp(part->rename_from, "-") == 0 || strcmp(part->rename_to, "-") == 0)
        return;
    wchar_t from_name[k_path_chars], to_name[k_path_chars];
    MultiByteToWideChar(CP_UTF8, 0, part->rename_from, -1, from_name, ARRAYSIZE(from_name));
    MultiByteToWideChar(CP_UTF8, 0, part->rename_to, -1, to_name, ARRAYSIZE(to_name));
    wchar_t from[k_path_chars], to[k_path_chars];
    need_path(from, L"%ls\\%ls", dest, from_name);
    need_path(to, L"%ls\\%ls", dest, to_name);
    if (GetFileAttributesW(to) != INVALID_FILE_ATTRIBUTES)
        return;
    DWORD error = 0;
    if (move_published(from, to, &error))
        return;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        fail(L"Could not set up part %d of %d (renaming %ls, Windows error %lu). Another program is holding the "
             L"files just unpacked, often an antivirus scan: run the setup again, and if it happens again allow the "
             L"folder %ls in it.",
             k, n, from_name, error, g_home.path);
    fail(L"Could not set up part %d of %d (renaming %ls, Windows error %lu).", k, n, from_name, error);
}

static const wchar_t k_finish[] = L"Could not finish installing into %ls (Windows error %lu). A preserved repair "
                                  L"backup, if restoration was blocked, is beside it as .rollback-*.";

void publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, int portable,
                     const setup_list *list)
{
    wchar_t staged[k_path_chars];
    need_path(staged, L"%ls\\%ls", staging, run);
    for (wchar_t *p = staged; *p; p++)
        if (*p == L'/')
            *p = L'\\';
    if (!builder_ready(staged))
        fail(L"The Builder or its self-contained .NET runtime is incomplete after unpacking (%ls). Your antivirus "
             L"may have quarantined files from %ls. Check its quarantine/history, then run the setup again. No "
             L"complete installation was published.",
             staged, staging);
    crash_point("tested");
    DWORD error = 0;
    if (portable && GetFileAttributesW(version) != INVALID_FILE_ATTRIBUTES) {
        wchar_t backup[k_path_chars];
        if (home_path(backup, L"%ls.rollback-%lu-%llu", version, GetCurrentProcessId(), GetTickCount64()) < 0)
            fail(k_finish, version, (DWORD)ERROR_FILENAME_EXCED_RANGE);
        if (!MoveFileW(version, backup))
            fail(k_finish, version, GetLastError());
        crash_point("backup");
        if (!move_published(staging, version, &error)) {
            MoveFileW(backup, version); // the swap's error is the one to report
            fail(k_finish, version, error);
        }
        crash_point("swapped");
        rmtree(backup);
        crash_point("backup-removed");
    } else if (!move_published(staging, version, &error)) {
        fail(k_finish, version, error);
    } else {
        crash_point("swapped");
    }
    wchar_t installed[k_path_chars];
    need_path(installed, L"%ls\\installed.txt", version);
    write_record(installed, list->tag);
    crash_point("installed");
    write_parts(version, list->parts, list->part_count);
    crash_point("parts");
}

void remove_old_versions(const wchar_t *versions, const char *tag)
{
    wchar_t keep[k_tag_bytes];
    if (!MultiByteToWideChar(CP_UTF8, 0, tag, -1, keep, ARRAYSIZE(keep)))
        return;
    wchar_t pattern[k_path_chars];
    if (home_path(pattern, L"%ls\\*", versions) < 0)
        return;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || dots(fd.cFileName))
            continue;
        // Windows takes "Beta-1" and "beta-1" for one folder: the version
        // that stays is found the way the file system finds it.
        if (CompareStringOrdinal(fd.cFileName, -1, keep, -1, TRUE) == CSTR_EQUAL)
            continue;
        wchar_t full[k_path_chars], gone[k_path_chars];
        if (home_path(full, L"%ls\\%ls", versions, fd.cFileName) < 0)
            continue;
        size_t len = wcslen(fd.cFileName);
        if (len >= 6 && CompareStringOrdinal(fd.cFileName + len - 5, -1, L".gone", -1, TRUE) == CSTR_EQUAL) {
            rmtree(full);
            continue;
        }
        if (home_path(gone, L"%ls.gone", full) >= 0 && MoveFileW(full, gone))
            rmtree(gone);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}
