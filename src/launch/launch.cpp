#include <wchar.h>
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "home/home.h"
#include "home/layout.h"
#include "launch/launch.h"

// The name of the current version, from versions\current.txt: 1; 0 when
// there is no acceptable one (none, no valid tag, or a folder without the
// setup's proof that it is that version: a current.txt of the user's naming
// a folder of theirs starts nothing there); -1 when the record's or the
// folder's path does not fit.
static int current_version(const wchar_t *home, wchar_t name[k_tag_bytes])
{
    wchar_t versions[k_path_chars], record[k_path_chars], version[k_path_chars];
    if (home_path(versions, L"%ls\\" VB_VERSIONS, home) < 0 || home_path(record, L"%ls\\" VB_CURRENT, versions) < 0)
        return -1;
    char text[k_tag_bytes];
    read_tag_record(record, text);
    if (!text[0] || text[0] == '.')
        return 0;
    if (home_path(version, L"%ls\\%hs", versions, text) < 0)
        return -1;
    if (!version_proven(version, text))
        return 0;
    return utf8_to_wide(text, name, k_tag_bytes);
}

int launch_installed(const vb_home *where, const wchar_t *args)
{
    if (!where)
        return 0;
    const wchar_t *home = where->path;
    wchar_t name[k_tag_bytes];
    int found = current_version(home, name);
    if (found <= 0)
        return found;
    wchar_t folder[k_path_chars];
    wchar_t exe[k_path_chars];
    wchar_t lent[k_path_chars];
    if (home_path(folder, L"%ls\\" VB_VERSIONS L"\\%ls\\VelmorinBuilder", home, name) < 0 ||
        home_path(exe, L"%ls\\VelmorinBuilder.exe", folder) < 0 ||
        home_path(lent, L"%ls\\" VB_VERSIONS L"\\%ls\\%ls", home, name, k_lent_name) < 0)
        return -1;
    // A version that lent folders to an update is not whole until it has
    // them back (heal_home could not, or another setup is at work on it).
    if (GetFileAttributesW(lent) != INVALID_FILE_ATTRIBUTES)
        return 0;
    if (!builder_ready(exe))
        return 0;
    if (!start_builder(exe, args, 0, NULL))
        return 0;
    log_line(L"started the installed Builder %ls with %ls", exe, args);
    return 1;
}
