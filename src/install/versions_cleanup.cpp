// The clean-up of the versions folder after a run that made its version
// current: every folder the setup provably made goes, but the current one's.
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tree.h"
#include "text/home_names.h"
#include "home/layout.h"
#include "install/versions_cleanup.h"

// The length of the name without a ".rollback-<pid>-<ticks>" ending, as
// publish_version names a backup; 0 when it has none.
static size_t backup_base(const wchar_t *name)
{
    const wchar_t *p = NULL;
    for (const wchar_t *q = name; (q = wcschr(q, L'.')) != NULL; q++)
        if (_wcsnicmp(q, L"" VB_BACKUP_MARK, ARRAYSIZE(VB_BACKUP_MARK) - 1) == 0)
            p = q;
    if (!p || p == name)
        return 0;
    int digits = 0, dashes = 0;
    for (const wchar_t *d = p + 10; *d; d++) {
        if (*d == L'-' && digits > 0 && dashes == 0) {
            dashes = 1;
            digits = 0;
        } else if (*d >= L'0' && *d <= L'9') {
            digits++;
        } else {
            return 0;
        }
    }
    return dashes == 1 && digits > 0 ? (size_t)(p - name) : 0;
}

static int ends_with(const wchar_t *name, size_t len, const wchar_t *end)
{
    size_t n = wcslen(end);
    return len > n && CompareStringOrdinal(name + len - n, (int)n, end, (int)n, TRUE) == CSTR_EQUAL;
}

// The clean-up never ends the run: a name too long to look into (a user's
// folder in a portable home) is simply not the setup's.
static int holds(const wchar_t *folder, const wchar_t *name)
{
    wchar_t path[k_path_chars];
    return path_join(path, ARRAYSIZE(path), folder, name) && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// 1 when the record in the folder names the version (the first len
// characters of base).
static int names(const wchar_t *folder, const wchar_t *record, const wchar_t *base, size_t len)
{
    wchar_t path[k_path_chars], tag[k_tag_bytes];
    char text[k_tag_bytes];
    if (len == 0 || len >= k_tag_bytes || !path_join(path, ARRAYSIZE(path), folder, record))
        return 0;
    read_tag_record(path, text);
    return text[0] && utf8_to_wide(text, tag, ARRAYSIZE(tag)) &&
           CompareStringOrdinal(tag, -1, base, (int)len, TRUE) == CSTR_EQUAL;
}

// The files by which a folder under versions shows it is the setup's own.
// They go last when it is deleted, so that a deletion stopped half-way
// leaves a folder the next clean-up still knows.
static const wchar_t *const k_proofs[] = {k_installed_name, k_lent_name, k_staged_name, k_parts_name,
                                          L"" VB_INSTALLED_ASIDE};

// 1 when a folder under versions is provably the setup's own: a version whose
// installed.txt (or record of lent folders) names it, a folder it staged (its
// marker), or a ".gone" or rollback backup name of such a folder. The
// versions folder of a home chosen by hand may hold anything else, whatever
// its name or files, and a record (previous.txt) may name such a folder: that
// is not the setup's to delete.
static int setup_folder(const wchar_t *full, const wchar_t *name)
{
    size_t len = wcslen(name);
    if (ends_with(name, len, L"" VB_GONE_END))
        len -= 5;
    wchar_t base[k_path_chars];
    wcsncpy_s(base, ARRAYSIZE(base), name, len);
    size_t kept = backup_base(base);
    if (kept)
        len = kept;
    return holds(full, k_staged_name) || names(full, k_installed_name, base, len) ||
           names(full, k_lent_name, base, len);
}

// Deletes a folder of the setup's, its proofs last.
static void remove_setup_folder(const wchar_t *path)
{
    wchar_t pattern[k_path_chars];
    DWORD attrs = GetFileAttributesW(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ||
        home_path(pattern, L"%ls\\*", path) < 0) {
        rmtree(path);
        return;
    }
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            int proof = 0;
            for (const wchar_t *p : k_proofs)
                proof |= CompareStringOrdinal(fd.cFileName, -1, p, -1, TRUE) == CSTR_EQUAL;
            wchar_t child[k_path_chars];
            if (is_dots(fd.cFileName) || proof || home_path(child, L"%ls\\%ls", path, fd.cFileName) < 0)
                continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                rmtree(child);
            else
                delete_tree_file(child);
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    rmtree(path);
}

void remove_old_versions(const wchar_t *versions, const char *tag)
{
    wchar_t keep[k_tag_bytes];
    if (!utf8_to_wide(tag, keep, ARRAYSIZE(keep)))
        return;
    wchar_t pattern[k_path_chars];
    if (home_path(pattern, L"%ls\\*", versions) < 0)
        return;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        // A folder link is nobody's version: neither it nor what it leads to
        // is the setup's to delete.
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            is_dots(fd.cFileName))
            continue;
        // Windows takes "Beta-1" and "beta-1" for one folder: the version
        // that stays is found the way the file system finds it.
        if (CompareStringOrdinal(fd.cFileName, -1, keep, -1, TRUE) == CSTR_EQUAL)
            continue;
        wchar_t full[k_path_chars], gone[k_path_chars];
        if (home_path(full, L"%ls\\%ls", versions, fd.cFileName) < 0 || !setup_folder(full, fd.cFileName))
            continue;
        size_t len = wcslen(fd.cFileName);
        if (ends_with(fd.cFileName, len, L"" VB_GONE_END)) {
            remove_setup_folder(full);
            log_line(L"removed %ls", full);
            continue;
        }
        if (home_path(gone, L"%ls" VB_GONE_END, full) >= 0 && os().move_file(full, gone)) {
            remove_setup_folder(gone);
            log_line(L"removed %ls", full);
        }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
}
