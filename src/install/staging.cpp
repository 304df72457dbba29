// The staging folder of a version: made anew with the setup's mark, and the
// renames a part asks for inside it once it is unpacked.
#include <string.h>
#include "base/files.h"
#include "base/file_open.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tree.h"
#include "home/layout.h"
#include "install/list_fetch.h"
#include "install/publish.h"
#include "install/staging.h"

result prepare_staging(const wchar_t *staging, int portable)
{
    // The version of the same tag stays where it is until its replacement is
    // published: it may be the one current.txt names, and a run that fails
    // before its swap must leave something to start.
    rmtree(staging);
    mkdirs(staging);
    wchar_t marker[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, marker, L"%ls\\%ls", staging, k_staged_name));
    unique_handle(create_always(marker));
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
