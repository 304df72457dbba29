#include <wchar.h>
#include "app/app.h"
#include "app/process.h"
#include "home/home.h"
#include "install/install.h"
#include "install/setup_list.h"
#include "launch/builder_files.h"
#include "launch/launch.h"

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

// The name of the current version, from versions\current.txt; 0 when there is
// no acceptable one.
static int current_version(const wchar_t *home, wchar_t name[k_tag_bytes])
{
    wchar_t record[k_path_chars];
    if (home_path(record, L"%ls\\versions\\current.txt", home) < 0)
        return 0;
    char text[k_tag_bytes];
    read_tag_record(record, text);
    if (!text[0] || text[0] == '.')
        return 0;
    return utf8_to_wide(text, name, k_tag_bytes);
}

int launch_installed(const wchar_t *args)
{
    if (!g_home_ok)
        return 0;
    wchar_t home[k_path_chars];
    wcscpy_s(home, ARRAYSIZE(home), g_home.path);
    wchar_t name[k_tag_bytes];
    if (!current_version(home, name))
        return 0;
    wchar_t folder[k_path_chars];
    wchar_t exe[k_path_chars];
    if (home_path(folder, L"%ls\\versions\\%ls\\VelmorinBuilder", home, name) < 0 ||
        home_path(exe, L"%ls\\VelmorinBuilder.exe", folder) < 0)
        return 0;
    if (!builder_ready(exe))
        return 0;
    wchar_t line[k_child_line_chars];
    format_text(line, k_child_line_chars, L"\"%ls\" %ls", exe, args);
    return start_process(line, folder, NULL, 0, NULL);
}
