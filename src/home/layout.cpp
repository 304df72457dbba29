#include <string.h>
#include <wchar.h>
#include "home/builder_files.h"
#include "home/layout.h"
#include "home/names_text.h"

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

void read_tag_record(const wchar_t *path, char out[k_tag_bytes])
{
    read_record(path, out);
    // A record is outside input like the list: a name that could not be a
    // list's tag (say "..") must never become a piece of a path.
    if (!tag_name_ok(out))
        out[0] = 0;
}

#define WIDE_NAME(file) L"" file,
#define ONE_MORE(file) +1
// A list of another length would leave the table short or not fit it.
static_assert(0 VB_BUILDER_FILES(ONE_MORE) == 12, "the Builder's required files are 12");
const wchar_t *const required[12] = {VB_BUILDER_FILES(WIDE_NAME)};
#undef ONE_MORE
#undef WIDE_NAME

static int file_present(const wchar_t *path)
{
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &info))
        return 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return 0;
    return info.nFileSizeHigh != 0 || info.nFileSizeLow != 0;
}

int builder_ready(const wchar_t *exe)
{
    size_t len = wcslen(exe);
    const wchar_t *slash = wcsrchr(exe, L'\\');
    if (len >= k_path_chars || !slash)
        return 0;
    if (!file_present(exe))
        return 0;
    size_t folder_len = (size_t)(slash - exe) + 1;
    wchar_t file[k_path_chars];
    for (const wchar_t *name : required) {
        size_t name_len = wcslen(name);
        if (folder_len + name_len >= k_path_chars)
            return 0;
        memcpy(file, exe, folder_len * sizeof(wchar_t));
        memcpy(file + folder_len, name, (name_len + 1) * sizeof(wchar_t));
        if (!file_present(file))
            return 0;
    }
    return 1;
}

const wchar_t k_lent_name[] = L".velmorin-lent";

const wchar_t k_signed_record[] = L"signed.txt";
