#include <string.h>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"

// 1 when the current version's parts record names this checksum.
static int current_has_part(const wchar_t *versions, const char *current, const char *sha256)
{
    wchar_t path[260];
    if (home_path(path, L"%ls\\%hs\\parts.txt", versions, current) < 0)
        return 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    char text[8192];
    DWORD got = 0;
    if (!ReadFile(h, text, 8191, &got, NULL))
        got = 0;
    CloseHandle(h);
    text[got] = 0;
    return strstr(text, sha256) != NULL;
}

int reuse_part(const setup_part *part, int k, int n, const wchar_t *versions, const wchar_t *staging,
               const char *tag, int portable)
{
    wchar_t folder[260];
    if (!part_folder(part, folder))
        return 0;
    wchar_t record[260];
    if (home_path(record, L"%ls\\current.txt", versions) < 0)
        return 0;
    char current[128];
    read_record(record, current);
    // A version never gives parts to itself: a repair takes nothing over.
    if (!current[0] || strcmp(current, tag) == 0)
        return 0;
    if (!current_has_part(versions, current, part->sha256))
        return 0;
    wchar_t old_folder[260], new_folder[260];
    if (home_path(old_folder, L"%ls\\%hs\\%ls", versions, current, folder) < 0 ||
        home_path(new_folder, L"%ls\\%ls", staging, folder) < 0)
        return 0;
    if (GetFileAttributesW(old_folder) == INVALID_FILE_ATTRIBUTES)
        return 0;
    wchar_t parent[260];
    wcscpy_s(parent, 260, new_folder);
    wchar_t *cut = wcsrchr(parent, L'\\');
    if (cut)
        *cut = 0;
    mkdirs(parent);
    if (portable) {
        // Copy, so that the current version stays whole until the swap.
        if (!copy_part_tree(old_folder, new_folder)) {
            rmtree(new_folder);
            return 0;
        }
    } else if (!MoveFileW(old_folder, new_folder)) {
        return 0;
    }
    status(L"Part %d of %d unchanged: kept from the installed version", k, n);
    return 1;
}
