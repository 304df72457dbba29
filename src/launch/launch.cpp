// Starting the installed Builder without installing (launch.h): the current
// version found and checked, then started with the user's arguments.
#include <wchar.h>
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "home/home.h"
#include "home/layout.h"
#include "launch/launch.h"

// The name of the current version, as current_tag finds it: 1; 0 when
// there is no acceptable one (none, no valid tag, or a folder without the
// setup's proof that it is that version: a current.txt of the user's naming
// a folder of theirs starts nothing there); -1 when the record's or the
// folder's path does not fit.
static int current_version(const home_layout *layout, wchar_t name[k_tag_bytes])
{
    char text[k_tag_bytes];
    if (current_named(layout->versions, text) < 0)
        return -1;
    if (!text[0] || text[0] == '.')
        return 0;
    int proven = tag_proven(layout->versions, text);
    if (proven <= 0)
        return proven;
    return utf8_to_wide(text, name, k_tag_bytes);
}

int launch_installed(const vb_home *where, const wchar_t *args)
{
    if (!where)
        return 0;
    home_layout layout;
    if (!lay_out_home(where->path, where->portable, &layout).ok())
        return -1;
    wchar_t name[k_tag_bytes];
    int found = current_version(&layout, name);
    if (found <= 0)
        return found;
    wchar_t version[k_path_chars];
    wchar_t exe[k_path_chars];
    wchar_t lent[k_path_chars];
    if (!version_path(&layout, name, version).ok() ||
        !in_version(&layout, version, L"VelmorinBuilder\\VelmorinBuilder.exe", exe).ok() ||
        !in_version(&layout, version, k_lent_name, lent).ok())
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
