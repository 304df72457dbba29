#include <stdio.h>
#include <string.h>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"

void read_record(const wchar_t *path, char out[k_tag_bytes])
{
    out[0] = 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD got = 0;
    if (!ReadFile(h, out, k_tag_bytes - 1, &got, NULL))
        got = 0;
    CloseHandle(h);
    out[got] = 0;
    out[strcspn(out, "\r\n")] = 0;
}

static BOOL WINAPI replace_file(const wchar_t *from, const wchar_t *to)
{
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

BOOL(WINAPI *g_replace_file)(const wchar_t *from, const wchar_t *to) = replace_file;

// A record is written beside itself and moved over the old one, so that a stop
// at any moment leaves either the old record or the new one, never a torn or
// empty file.
static int write_whole(const wchar_t *path, const char *bytes, DWORD len)
{
    wchar_t temp[k_path_chars];
    if (home_path(temp, L"%ls.tmp", path) < 0) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    DWORD done = 0;
    BOOL ok = WriteFile(h, bytes, len, &done, NULL) && done == len && FlushFileBuffers(h);
    DWORD error = GetLastError();
    CloseHandle(h);
    // Another setup's --launch may be reading the record for a moment: only
    // those two errors are worth a short wait (20 x 50 ms).
    for (int attempt = 1; ok; attempt++) {
        if (g_replace_file(temp, path))
            return 1;
        error = GetLastError();
        if (attempt == 20 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
            break;
        Sleep(50);
    }
    DeleteFileW(temp);
    SetLastError(error);
    return 0;
}

int write_record(const wchar_t *path, const char *text)
{
    return write_whole(path, text, (DWORD)strlen(text));
}

void read_tag_record(const wchar_t *path, char out[k_tag_bytes])
{
    read_record(path, out);
    // A record is outside input like the list: a name that could not be a
    // list's tag (say "..") must never become a piece of a path.
    if (!tag_name_ok(out))
        out[0] = 0;
}

int part_folder(const setup_part *part, wchar_t out[k_path_chars])
{
    char folder[2 * k_path_chars];
    return part_folder_name(part, folder) && MultiByteToWideChar(CP_UTF8, 0, folder, -1, out, k_path_chars) > 0;
}

void write_parts(const wchar_t *version, const setup_part *parts, unsigned count)
{
    wchar_t path[k_path_chars];
    need_path(path, L"%ls\\parts.txt", version);
    // A line of 65 bytes for each part at most.
    char text[k_max_parts * k_sha256_text + 1];
    size_t len = 0;
    for (unsigned i = 0; i < count && i < k_max_parts; i++) {
        wchar_t folder[k_path_chars];
        if (!part_folder(&parts[i], folder))
            continue;
        len += (size_t)snprintf(text + len, sizeof text - len, "%s\n", parts[i].sha256);
    }
    write_whole(path, text, (DWORD)len);
}

void update_records(const wchar_t *versions, const wchar_t *version, const setup_list *list)
{
    wchar_t path[k_path_chars];
    need_path(path, L"%ls\\parts.txt", version);
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
        write_parts(version, list->parts, list->part_count);
    wchar_t current_path[k_path_chars];
    wchar_t previous_path[k_path_chars];
    need_path(current_path, L"%ls\\current.txt", versions);
    need_path(previous_path, L"%ls\\previous.txt", versions);
    char current[k_tag_bytes];
    read_tag_record(current_path, current);
    if (same_tag(current, list->tag))
        return;
    if (current[0])
        write_record(previous_path, current);
    // Until current.txt names the new version, the old one is the installed
    // Builder: the clean-up that follows would delete it.
    if (!write_record(current_path, list->tag))
        fail(L"Could not record the new version in %ls (Windows error %lu). The version is installed: run the "
             L"setup again.",
             current_path, GetLastError());
}
