// The paths under a home, the version records' readers and the check of
// the Builder's required files (layout.h), shared by install and launch.
#include <string.h>
#include <wchar.h>
#include "base/files.h"
#include "base/file_open.h"
#include "text/builder_files.h"
#include "home/layout.h"
#include "text/names_text.h"

// The buffer holds a valid string on every way out: empty when the open or the read fails,
// otherwise the bytes up to the first line end. A file holding "v1.2\r\nmore" gives "v1.2".
void read_record(const wchar_t *path, char out[k_tag_bytes])
{
    out[0] = 0;
    HANDLE h = open_read(path, 0);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD got = 0;
    // One byte is held back for the terminator, so out[got] stays inside the buffer even when the
    // file is longer than the record may be.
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

// The list macro is expanded twice: ONE_MORE turns each name into +1, which gives the count the
// assertion checks, and WIDE_NAME turns each into a wide literal with its comma for the table.
#define WIDE_NAME(file) L"" file,
#define ONE_MORE(file) +1
// A list of another length would leave the table short or not fit it.
static_assert(0 VB_BUILDER_FILES(ONE_MORE) == 12, "the Builder's required files are 12");
// A const at namespace scope is local to its file unless declared extern first; layout.h does that
// for this table and for the record names below, so it must stay included here.
const wchar_t *const required[12] = {VB_BUILDER_FILES(WIDE_NAME)};
#undef ONE_MORE
#undef WIDE_NAME

// A folder of that name or an empty file counts as missing.
static int file_present(const wchar_t *path)
{
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &info))
        return 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return 0;
    // Both halves of the size count: a file of exactly 4 GB has a low half of 0 and a high half of
    // 1.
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
    // The backslash is counted in: for C:\B\x.exe the slash is at index 4, so 5 characters are
    // kept and each name is joined straight on.
    size_t folder_len = (size_t)(slash - exe) + 1;
    wchar_t file[k_path_chars];
    for (const wchar_t *name : required) {
        size_t name_len = wcslen(name);
        // Equality is refused too, because the terminator needs the last place; the second copy
        // below takes it along with name_len + 1.
        if (folder_len + name_len >= k_path_chars)
            return 0;
        memcpy(file, exe, folder_len * sizeof(wchar_t));
        memcpy(file + folder_len, name, (name_len + 1) * sizeof(wchar_t));
        if (!file_present(file))
            return 0;
    }
    return 1;
}

const wchar_t k_lent_name[] = L"" VB_LENT;
const wchar_t k_log_name[] = L"" VB_LOG;
const wchar_t k_installed_name[] = L"" VB_INSTALLED;
const wchar_t k_parts_name[] = L"" VB_PARTS;
const wchar_t k_staged_name[] = L"" VB_STAGED;

const wchar_t k_signed_record[] = L"" VB_SIGNED;

result need_path(int portable, wchar_t buf[k_path_chars], const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = home_vpath(buf, fmt, args);
    va_end(args);
    // On failure buf holds the cut path, which the message for a home that is not portable shows.
    if (n < 0)
        return path_too_long(portable, buf);
    return result();
}

result path_too_long(int portable, const wchar_t *cut)
{
    if (portable)
        return failure(
            L"A path in this portable installation is too long for the Windows setup. Use a shorter Builder home.");
    return failure(L"A path in the Builder home is too long for the Windows setup (%ls...). Use a shorter Builder home.",
                   cut);
}

result lay_out_home(const wchar_t *home, int portable, home_layout *out)
{
    // Paths after the first one that fails stay empty, while the failing one may hold a cut path:
    // the layout is for use only after an ok result.
    memset(out, 0, sizeof *out);
    out->portable = portable;
    RETURN_IF_FAILED(need_path(portable, out->home, L"%ls", home));
    RETURN_IF_FAILED(need_path(portable, out->downloads, L"%ls\\" VB_DOWNLOADS, home));
    RETURN_IF_FAILED(need_path(portable, out->versions, L"%ls\\" VB_VERSIONS, home));
    return need_path(portable, out->lock, L"%ls\\" VB_LOCK, home);
}

result version_path(const home_layout *layout, const wchar_t *tag, wchar_t out[k_path_chars])
{
    return need_path(layout->portable, out, L"%ls\\%ls", layout->versions, tag);
}

result staging_path(const home_layout *layout, const wchar_t *tag, wchar_t out[k_path_chars])
{
    return need_path(layout->portable, out, L"%ls\\%ls" VB_STAGING_END, layout->versions, tag);
}

// Here version is the folder's whole path, as version_path or staging_path forms it, not a tag.
result in_version(const home_layout *layout, const wchar_t *version, const wchar_t *name, wchar_t out[k_path_chars])
{
    return need_path(layout->portable, out, L"%ls\\%ls", version, name);
}

result archive_path(const home_layout *layout, const wchar_t *sha256, wchar_t out[k_path_chars])
{
    return need_path(layout->portable, out, L"%ls\\%ls" VB_ARCHIVE_END, layout->downloads, sha256);
}

// The ending is joined to the archive's full path, so the partial file lies in the archive's own
// folder.
result partial_path(const home_layout *layout, const wchar_t *archive, wchar_t out[k_path_chars])
{
    return need_path(layout->portable, out, L"%ls" VB_PARTIAL_END, archive);
}

result resume_path(const home_layout *layout, const wchar_t *archive, wchar_t out[k_path_chars])
{
    return need_path(layout->portable, out, L"%ls" VB_RESUME_END, archive);
}

int map_path(const wchar_t *archive, wchar_t out[k_path_chars])
{
    return home_path(out, L"%ls" VB_MAP_END, archive) >= 0;
}

int current_record_path(const wchar_t *versions, wchar_t out[k_path_chars])
{
    return home_path(out, L"%ls\\" VB_CURRENT, versions) >= 0;
}

// The tag is narrow here, as the records hold it, and %hs widens it. It is not checked: an empty
// tag would give the versions folder itself.
int tag_folder(const wchar_t *versions, const char *tag, wchar_t out[k_path_chars])
{
    return home_path(out, L"%ls\\%hs", versions, tag) >= 0;
}

int tag_staging_folder(const wchar_t *versions, const char *tag, wchar_t out[k_path_chars])
{
    return home_path(out, L"%ls\\%hs" VB_STAGING_END, versions, tag) >= 0;
}

int version_has_part(const wchar_t *version, const char *sha256)
{
    wchar_t path[k_path_chars];
    // A line of 65 bytes per part: a record of a list's 16 parts fits many
    // times over.
    unsigned char text[8192];
    size_t len = 0;
    if (home_path(path, L"%ls\\" VB_PARTS, version) < 0 || read_small_file(path, text, sizeof text - 1, &len) != 1)
        return 0;
    text[len] = 0;
    // A plain search, sensitive to case: the checksum must be given in full and in the record's
    // own letter case, since a mere piece of one would match too.
    return strstr((const char *)text, sha256) != NULL;
}

// 1 when the record in the folder names the tag (its first line).
static int record_names(const wchar_t *folder, const char *record, const char *tag)
{
    wchar_t path[k_path_chars];
    char text[k_tag_bytes];
    if (home_path(path, L"%ls\\%hs", folder, record) < 0)
        return 0;
    read_tag_record(path, text);
    // An empty text means no readable record or no valid tag, and that names nothing.
    return text[0] && same_tag(text, tag);
}

int version_proven(const wchar_t *version, const char *tag)
{
    wchar_t mark[k_path_chars];
    // Needed before the mark is looked at: the staging mark proves a folder by being there,
    // whatever the tag, so an empty tag could otherwise pass.
    if (!tag[0])
        return 0;
    if (record_names(version, VB_INSTALLED, tag) || record_names(version, VB_LENT, tag))
        return 1;
    return home_path(mark, L"%ls\\" VB_STAGED, version) >= 0 && GetFileAttributesW(mark) != INVALID_FILE_ATTRIBUTES;
}

int current_named(const wchar_t *versions, char out[k_tag_bytes])
{
    wchar_t record[k_path_chars];
    out[0] = 0;
    if (!current_record_path(versions, record))
        return -1;
    read_tag_record(record, out);
    return 1;
}

// Only the folder's own path gives -1. When that fits but a record's path inside it does not,
// version_proven counts the record as absent, and the answer can be 0.
int tag_proven(const wchar_t *versions, const char *tag)
{
    wchar_t version[k_path_chars];
    if (!tag_folder(versions, tag, version))
        return -1;
    return version_proven(version, tag);
}

void current_tag(const wchar_t *versions, char out[k_tag_bytes])
{
    // A current.txt that names a folder without the setup's proof (one the
    // user wrote, in a home chosen by hand) names no version: nothing is taken
    // from that folder, and it never becomes previous.txt's.
    if (current_named(versions, out) > 0 && out[0] && tag_proven(versions, out) != 1)
        out[0] = 0;
}
