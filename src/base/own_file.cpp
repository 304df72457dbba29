// The setup's own files in a home (own_file.h): proved plain and single-
// named before they are continued, and removed through their own handle.
#include <stdio.h>
#include <wchar.h>
#include "base/own_file.h"
#include "base/sizes.h"
#include "base/text.h"

static const DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A final path ("\\?\" and the path, which a link on the way may make longer
// than the one asked for); the log calls this on any thread's stack.
static const unsigned k_final_chars = 1024;

// The folder part of path (without its last backslash) and where the name
// begins; 0 when path has no folder or does not fit.
static int split_path(const wchar_t *path, wchar_t folder[k_path_chars], const wchar_t **name)
{
    const wchar_t *cut = wcsrchr(path, L'\\');
    if (!cut || cut == path || (size_t)(cut - path) >= k_path_chars)
        return 0;
    memcpy(folder, path, (size_t)(cut - path) * sizeof(wchar_t));
    folder[cut - path] = 0;
    // "C:" alone names the drive's current folder: the root is meant.
    if (cut - path == 2 && path[1] == L':') {
        folder[2] = L'\\';
        folder[3] = 0;
    }
    *name = cut + 1;
    return 1;
}

static int same_text(const wchar_t *a, const wchar_t *b)
{
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// The name behind the handle is the one path gives: the final path of the
// file is the final path of path's folder and path's own name. Wine shows a
// Unix link to a file as that file, but its final path names the target.
static int reached_by_name(HANDLE h, const wchar_t *path)
{
    wchar_t folder[k_path_chars], final_file[k_final_chars], final_folder[k_final_chars],
        expected[k_final_chars];
    const wchar_t *name;
    if (!split_path(path, folder, &name) || !name[0])
        return 0;
    DWORD n = GetFinalPathNameByHandleW(h, final_file, ARRAYSIZE(final_file), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= ARRAYSIZE(final_file))
        return 0;
    HANDLE dir = CreateFileW(folder, FILE_READ_ATTRIBUTES, k_share_all, NULL, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (dir == INVALID_HANDLE_VALUE)
        return 0;
    n = GetFinalPathNameByHandleW(dir, final_folder, ARRAYSIZE(final_folder), FILE_NAME_NORMALIZED);
    CloseHandle(dir);
    if (n == 0 || n >= ARRAYSIZE(final_folder))
        return 0;
    const wchar_t *sep = final_folder[n - 1] == L'\\' ? L"" : L"\\";
    return format_text(expected, ARRAYSIZE(expected), L"%ls%ls%ls", final_folder, sep, name) > 0 &&
           same_text(expected, final_file);
}

int plain_own(HANDLE h, const wchar_t *path)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return 0;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.nNumberOfLinks != 1)
        return 0;
    return reached_by_name(h, path);
}

HANDLE open_own(const wchar_t *path, DWORD access, DWORD share, DWORD flags, int *not_plain)
{
    *not_plain = 0;
    HANDLE h = CreateFileW(path, access, share, NULL, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Anything there that does not open as a file (a folder) is no file
        // of the setup's either.
        *not_plain = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
                     error != ERROR_SHARING_VIOLATION && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!plain_own(h, path)) {
        CloseHandle(h);
        *not_plain = 1;
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Both handles are of files in one folder, so on one volume: their indexes
// tell them apart. (Wine gives a handle whose file was moved by name the
// volume serial number 0.)
static int same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

static int delete_by_handle(HANDLE h)
{
    FILE_DISPOSITION_INFO gone = {TRUE};
    return SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
}

int make_writable(const wchar_t *path)
{
    int not_plain;
    HANDLE h = open_own(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, k_share_all, 0, &not_plain);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    FILE_BASIC_INFO basic;
    int done = 0;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
        basic.FileAttributes &= ~(DWORD)FILE_ATTRIBUTE_READONLY;
        if (!basic.FileAttributes)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        done = SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    CloseHandle(h);
    return done;
}

// remove_name in a scratch buffer of cap characters for the fresh file's
// name, so that paths of any length (the extended form) can be given.
static int remove_name_in(const wchar_t *path, wchar_t *fresh, size_t cap)
{
    static volatile LONG counter;
    const wchar_t *cut = wcsrchr(path, L'\\');
    if (!cut || cut == path || !cut[1]) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    int folder_len = (int)(cut - path);
    DWORD error = ERROR_ACCESS_DENIED;
    for (int round = 0; round < 8; round++) {
        if (format_text(fresh, (int)cap, L"%.*ls\\~vb%lx-%lx.tmp", folder_len, path, GetCurrentProcessId(),
                        (unsigned long)InterlockedIncrement(&counter)) < 0) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return 0;
        }
        HANDLE mine = CreateFileW(fresh, DELETE | FILE_READ_ATTRIBUTES, k_share_all, NULL, CREATE_NEW, 0, NULL);
        if (mine == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            break;
        }
        // A move replaces the name itself: a link there goes, never its
        // target, and a hard link loses only this name.
        if (!MoveFileExW(fresh, path, MOVEFILE_REPLACE_EXISTING)) {
            error = GetLastError();
            delete_by_handle(mine);
            CloseHandle(mine);
            if (error == ERROR_ACCESS_DENIED && make_writable(path))
                continue;
            break;
        }
        // Deleted only when the name still holds the file just moved there.
        HANDLE there = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, k_share_all, NULL, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        int gone = 0;
        if (there != INVALID_HANDLE_VALUE) {
            gone = same_file(there, mine) && delete_by_handle(there);
            error = GetLastError();
            CloseHandle(there);
        }
        CloseHandle(mine);
        if (gone)
            return 1;
    }
    SetLastError(error);
    return 0;
}

int remove_name(const wchar_t *path)
{
    wchar_t fresh[k_path_chars];
    return remove_name_in(path, fresh, ARRAYSIZE(fresh));
}

int remove_long_name(const wchar_t *path, wchar_t *scratch, size_t cap)
{
    return remove_name_in(path, scratch, cap);
}

HANDLE create_new(const wchar_t *path, DWORD access, DWORD share, DWORD flags)
{
    DWORD error = ERROR_FILE_EXISTS;
    for (int round = 0; round < 5; round++) {
        HANDLE h = CreateFileW(path, access, share, NULL, CREATE_NEW, flags, NULL);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
        if (!remove_name(path)) {
            error = GetLastError();
            break;
        }
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}
