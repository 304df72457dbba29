// The clean-up of the downloads folder after a successful run. The setup
// names its files there after a part's checksum ("<sha256>.zip" and the
// endings below), but a home chosen by hand is any folder the user named, and
// its "downloads" may be the user's own: a name of that shape proves nothing
// there. So in such a home a file goes only when what it holds shows it is
// the setup's; in the per-user home, the setup's own folder, the name rule
// stays, so that a damaged archive does not stay for ever. Either way a file
// loses only its name (remove_name): a link there never takes its target
// with it.
#include <stdlib.h>
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/own_file.h"
#include "text/home_names.h"
#include "text/parse.h"
#include "install/downloads_cleanup.h"
#include "text/piece_map.h"
#include "text/resume_text.h"
#include "net/sha256.h"

// What a name after the checksum says the file is, in the order the files
// of one checksum are deleted: the leftovers of record writes first, a
// partial download before its record (the record is its proof), a map before
// its archive (the archive beside it is the map's proof), so that a clean-up
// stopped half-way leaves only files the next one still proves.
enum file_kind { k_map_tmp, k_map, k_record_tmp, k_partial, k_record, k_archive, k_kinds };

static const wchar_t *const k_endings[k_kinds] = {
    L"" VB_ARCHIVE_END VB_MAP_END VB_TEMP_END,
    L"" VB_ARCHIVE_END VB_MAP_END,
    L"" VB_ARCHIVE_END VB_RESUME_END VB_TEMP_END,
    L"" VB_ARCHIVE_END VB_PARTIAL_END,
    L"" VB_ARCHIVE_END VB_RESUME_END,
    L"" VB_ARCHIVE_END,
};

// The checksum of a name the setup gives its files in downloads (64
// lower-case hex digits, then one of the endings): 1, else 0.
static int own_name(const wchar_t *name, char sha[k_sha256_text])
{
    const wchar_t *rest = take_hex64(name, sha);
    if (!rest)
        return 0;
    for (const wchar_t *end : k_endings)
        if (wcscmp(rest, end) == 0)
            return 1;
    return 0;
}

// The checksums the folder's names carry, each once. The files of one
// checksum are judged together, from what is there before any of them goes,
// and each file is read or hashed once. A folder with more of them than this
// (nobody's downloads) keeps the rest for a later clean-up. Worker thread.
static const unsigned k_max_checksums = 4096;
static char found_shas[k_max_checksums][k_sha256_text];

static int by_text(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

static unsigned list_checksums(const wchar_t *pattern)
{
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(pattern, &fd);
    if (find == INVALID_HANDLE_VALUE)
        return 0;
    unsigned count = 0;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && own_name(fd.cFileName, found_shas[count]))
            count++;
    } while (count < k_max_checksums && FindNextFileW(find, &fd));
    FindClose(find);
    qsort(found_shas, count, sizeof found_shas[0], by_text);
    unsigned kept = 0;
    for (unsigned i = 0; i < count; i++)
        if (kept == 0 || strcmp(found_shas[kept - 1], found_shas[i]) != 0)
            memmove(found_shas[kept++], found_shas[i], k_sha256_text);
    return kept;
}

// The files of one checksum.
struct sha_files {
    char sha[k_sha256_text];
    wchar_t path[k_kinds][k_path_chars];
    int present[k_kinds]; // a file (no folder) has the name
};

// A name whose path does not fit is none the setup can have given (its
// paths are formed the same way): that file is not there.
static void form_files(sha_files *f, const wchar_t *downloads, const char *sha)
{
    wchar_t wide[k_sha256_text];
    for (unsigned i = 0; i < k_sha256_text; i++)
        wide[i] = (wchar_t)sha[i];
    memcpy(f->sha, sha, k_sha256_text);
    for (int k = 0; k < k_kinds; k++) {
        DWORD attrs = home_path(f->path[k], L"%ls\\%ls%ls", downloads, wide, k_endings[k]) < 0
                          ? INVALID_FILE_ATTRIBUTES
                          : GetFileAttributesW(f->path[k]);
        f->present[k] = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    }
}

// Whether the list now current keeps the file: its parts' archives, and the
// map the list names for one of them (a map left from an earlier list, or
// damaged, would only mislead the next update, so it must be that very map:
// hashed once, however many parts share the checksum).
static int list_keeps(const sha_files *f, int kind, const setup_list *keep)
{
    if (!keep || (kind != k_archive && kind != k_map))
        return 0;
    int hashed = 0, hash_ok = 0;
    char have[k_sha256_text];
    for (unsigned i = 0; i < keep->part_count; i++) {
        const setup_part *part = &keep->parts[i];
        if (strcmp(part->sha256, f->sha) != 0)
            continue;
        if (kind == k_archive)
            return 1;
        if (!part->map_sha256[0])
            continue;
        if (!hashed) {
            hashed = 1;
            hash_ok = file_sha256(f->path[k_map], have);
        }
        if (hash_ok && strcmp(have, part->map_sha256) == 0)
            return 1;
    }
    return 0;
}

// The proofs of a home chosen by hand. Each file is opened only when it is a
// plain file with one name, as every file the setup writes is (no link, no
// second name of a file elsewhere), and is held, without delete sharing,
// while it is read, so that what is judged is what has the name.
static HANDLE open_plain(const wchar_t *path)
{
    int not_plain;
    return open_own(path, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN, &not_plain);
}

// The open file whole into buf (cap bytes at most): 1 with its length, 0
// when it is longer, or cannot be read whole.
static int read_open_file(HANDLE h, char *buf, size_t cap, size_t *len)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0 || (unsigned long long)size.QuadPart > cap)
        return 0;
    size_t got = 0;
    while (got < (size_t)size.QuadPart) {
        DWORD n = 0;
        if (!ReadFile(h, buf + got, (DWORD)((size_t)size.QuadPart - got), &n, NULL) || n == 0)
            return 0;
        got += n;
    }
    *len = got;
    return 1;
}

// An archive: its bytes have the checksum of its name.
static int proven_archive(const sha_files *f)
{
    HANDLE h = open_plain(f->path[k_archive]);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    char have[k_sha256_text];
    int ok = file_sha256(f->path[k_archive], have) && strcmp(have, f->sha) == 0;
    CloseHandle(h);
    return ok;
}

// A resume record (or what a write of one left): it reads as one.
static int proven_record(const wchar_t *path)
{
    HANDLE h = open_plain(path);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    char text[k_validator_bytes + k_url_bytes + 2], validator[k_validator_bytes], url[k_url_bytes];
    size_t len = 0;
    int ok = read_open_file(h, text, sizeof text, &len) && resume_record_read(text, len, validator, url);
    CloseHandle(h);
    return ok;
}

// A map (or what a write of one left) of the archive beside it: it reads as
// a piece map whose head names the very checksum of its name, and that
// archive is there.
static int proven_map(const sha_files *f, int kind)
{
    if (!f->present[k_archive])
        return 0;
    HANDLE h = open_plain(f->path[kind]);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size;
    char *text = NULL;
    size_t len = 0;
    int ok = GetFileSizeEx(h, &size) && size.QuadPart > 0 && (unsigned long long)size.QuadPart <= k_map_max_bytes &&
             (text = (char *)malloc((size_t)size.QuadPart)) != NULL &&
             read_open_file(h, text, (size_t)size.QuadPart, &len);
    piece_map_head head;
    ok = ok && piece_map_read(text, len, &head, NULL, NULL) && strcmp(head.sha256, f->sha) == 0;
    free(text);
    CloseHandle(h);
    return ok;
}

// Whether a file of the setup's kind is provably the setup's, in a home
// chosen by hand.
static int proven(const sha_files *f, int kind)
{
    switch (kind) {
    case k_archive:
        return proven_archive(f);
    case k_map:
    case k_map_tmp:
        return proven_map(f, kind);
    case k_record_tmp:
        return proven_record(f->path[kind]);
    case k_partial: {
        if (!f->present[k_record])
            return 0;
        HANDLE h = open_plain(f->path[k_partial]);
        if (h == INVALID_HANDLE_VALUE)
            return 0;
        CloseHandle(h);
        return proven_record(f->path[k_record]);
    }
    default: // a record goes with its partial download, never alone
        return 0;
    }
}

static void remove_files(const sha_files *f, const setup_list *keep, int by_hand)
{
    // Judged before any file of the checksum goes.
    int listed[k_kinds], verdict[k_kinds];
    for (int k = 0; k < k_kinds; k++) {
        listed[k] = f->present[k] && list_keeps(f, k, keep);
        verdict[k] = f->present[k] && !listed[k] && (!by_hand || proven(f, k));
    }
    int partial_gone = 0;
    for (int k = 0; k < k_kinds; k++) {
        if (by_hand && k == k_record)
            verdict[k] = partial_gone;
        if (!verdict[k]) {
            if (f->present[k] && !listed[k])
                log_line(L"kept %ls: not provably the setup's", f->path[k]);
            continue;
        }
        int gone = remove_name(f->path[k]);
        if (gone)
            log_line(L"removed %ls", f->path[k]);
        if (k == k_partial)
            partial_gone = gone;
    }
}

void remove_downloads(const wchar_t *downloads, const setup_list *keep, int by_hand)
{
    // A folder link is never entered: what it points at is not the setup's
    // (and Wine's RemoveDirectoryW on a link to an empty folder deletes that
    // folder).
    wchar_t pattern[k_path_chars];
    DWORD attrs = GetFileAttributesW(downloads);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT) || home_path(pattern, L"%ls\\*", downloads) < 0)
        return;
    unsigned count = list_checksums(pattern);
    for (unsigned i = 0; i < count; i++) {
        sha_files files;
        form_files(&files, downloads, found_shas[i]);
        remove_files(&files, keep, by_hand);
    }
    RemoveDirectoryW(downloads); // only when nothing else is left in it
}
