// The names the run writes into (own_names.h): the versions folder, the
// version and its staging folder, and the downloads folder, refused when they
// are not the setup's.
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "home/layout.h"
#include "install/install.h"
#include "install/own_names.h"

// 1 when path is a link (a junction or symbolic link) or names a file; 0 for
// a plain folder. The listing tells a link even where the attributes of its
// path describe the target (Wine).
static int link_or_file(const wchar_t *path, DWORD attrs)
{
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(path, &fd);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return 1;
    }
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

static result not_the_setups(const wchar_t *path, const char *why)
{
    log_line(L"%ls is not the setup's (%hs): the run stops before it changes anything", path, why);
    return failure(L"The Builder home holds %ls, which the setup did not make (a folder of your own, or a link to "
                   L"another place). The setup installs only into folders of its own: move it out of the home, then "
                   L"run the setup again.",
                   path);
}

result own_version_names(const install_run *run, const wchar_t *version)
{
    // The versions folder itself first: through a link there, every version
    // would be made in (and deleted from) a folder elsewhere. In the per-user
    // folder, the setup's own, only the user can have put one there (to keep
    // the versions on another drive, say), and it is used as it is.
    const wchar_t *places[] = {run->layout.versions, version, run->staging};
    for (const wchar_t *place : places) {
        DWORD attrs = GetFileAttributesW(place);
        if (attrs == INVALID_FILE_ATTRIBUTES)
            continue;
        if (place == run->layout.versions && !run->home.by_hand && (attrs & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        if (link_or_file(place, attrs))
            return not_the_setups(place, "a link or a file");
        // The per-user folder is the setup's own: what stands there was left
        // by a setup (one that stopped before its records, or one that marked
        // nothing), and it is cleared or replaced as always.
        if (place == run->layout.versions || !run->home.by_hand)
            continue;
        if (!version_proven(place, run->list.tag))
            return not_the_setups(place, "no installed.txt, record of lent folders or staging mark names it");
    }
    return result();
}

result use_downloads(const wchar_t *downloads)
{
    // A link there (a junction, or a symbolic link as the user or another
    // program may leave in a home chosen by hand) would carry the archives,
    // and the clean-up's deletions, into whatever folder it points at.
    DWORD attrs = GetFileAttributesW(downloads);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        mkdirs(downloads);
        attrs = GetFileAttributesW(downloads);
    }
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        log_line(L"%ls is a link (attributes 0x%lx): refused", downloads, attrs);
        return failure(L"The downloads folder %ls is a link to another place (a junction or symbolic link). The "
                       L"setup keeps its downloads only in a folder of its own: remove the link, then run the setup "
                       L"again.",
                       downloads);
    }
    return result();
}
