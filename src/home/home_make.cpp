// Making the run's home ready (home_make.h): a portable home's marker
// written whole, the folder made, and the home named in the environment.
#include <shlobj.h>
#include <wchar.h>
#include "base/crash_point.h"
#include "base/file_open.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "home/home.h"
#include "home/home_make.h"
#include "text/home_names.h"
#include "text/home_text.h"

static const char16_t *u16(const wchar_t *s)
{
    return reinterpret_cast<const char16_t *>(s);
}

static int is_root(const wchar_t *path)
{
    return text_is_drive_root(u16(path)) || text_is_share_root(u16(path));
}

static int write_marker(const wchar_t *home)
{
    wchar_t file[k_path_chars], temp[k_path_chars], temp_name[24];
    // The temporary name is no longer than the marker's, so it fits wherever
    // the marker does.
    format_text(temp_name, (int)ARRAYSIZE(temp_name), L".vbp%lu.tmp", GetCurrentProcessId());
    if (!path_join(file, ARRAYSIZE(file), home, L"" VB_MARKER_NAME) ||
        !path_join(temp, ARRAYSIZE(temp), home, temp_name))
        return 0;
    HANDLE h = create_always(temp);
    if (h == INVALID_HANDLE_VALUE)
        return vb_home_marked(home) == 1;
    DWORD done = 0;
    BOOL ok = WriteFile(h, VB_MARKER_WRITTEN, 34, &done, NULL) && done == 34 && FlushFileBuffers(h);
    CloseHandle(h);
    crash_point("marker");
    // The marker appears whole or not at all. The move never replaces a
    // marker: when another run made one meanwhile, that one counts.
    if (ok && os().move_file_through(temp, file))
        return 1;
    DeleteFileW(temp);
    return vb_home_marked(home) == 1;
}

// A new or existing portable home: the override, a marked home that discovery
// finds from the setup's folder, or "VelmorinBuilder" beside the setup.
static int portable_home(vb_home *home, const wchar_t *over, const wchar_t *self, int game)
{
    wchar_t path[k_path_chars];
    if (over[0]) {
        if (!vb_home_full(path, over))
            return 0;
    } else {
        wchar_t folder[k_path_chars];
        if (!vb_home_full(folder, self) || !vb_home_parent(folder))
            return 0;
        vb_home scratch;
        if (!vb_home_discover(&scratch, NULL, self, folder, game))
            return 0;
        if (scratch.portable)
            wcscpy_s(path, ARRAYSIZE(path), scratch.path);
        else if (!path_join(path, ARRAYSIZE(path), folder, L"VelmorinBuilder"))
            return 0;
    }
    if (is_root(path))
        return 0;
    mkdirs(path);
    int marked = vb_home_marked(path);
    if (marked == 0) {
        if (wcslen(path) > room_for(L"" VB_MARKER_NAME) || !write_marker(path))
            return 0;
    } else if (marked != 1) {
        return 0;
    }
    wcscpy_s(home->path, ARRAYSIZE(home->path), path);
    home->portable = 1;
    home->by_hand = 1;
    home->how = over[0] ? "--portable, named by VELMORIN_SETUP_BASE" : "--portable";
    return 1;
}

static int publish_home(const vb_home *home)
{
    wchar_t value[4];
    DWORD n = GetEnvironmentVariableW(L"VELMORIN_BUILDER_PORTABLE", value, 4);
    // A run that was told it is portable never falls back to a per-user home.
    if (n == 1 && value[0] == L'1' && !home->portable)
        return 0;
    if (!SetEnvironmentVariableW(L"VELMORIN_SETUP_BASE", home->path))
        return 0;
    return SetEnvironmentVariableW(L"VELMORIN_BUILDER_PORTABLE", home->portable ? L"1" : NULL) != 0;
}

int choose_home(vb_home *home, int portable, const wchar_t *self, int self_ok, int game)
{
    if (!self_ok)
        return 0;
    wchar_t over[k_path_chars];
    over[0] = 0;
    DWORD n = GetEnvironmentVariableW(L"VELMORIN_SETUP_BASE", over, k_path_chars);
    if (n >= k_path_chars)
        return 0;
    if (n == 0)
        over[0] = 0;
    if (portable)
        return portable_home(home, over, self, game) && publish_home(home);
    wchar_t fallback[k_path_chars];
    fallback[0] = 0;
    wchar_t appdata[MAX_PATH]; // the size the call requires
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, appdata) == S_OK &&
        wcslen(appdata) <= room_for(L"VelmorinBuilder"))
        format_text(fallback, k_path_chars, L"%ls\\VelmorinBuilder", appdata);
    return vb_home_discover(home, over, self, fallback, game) && publish_home(home);
}
