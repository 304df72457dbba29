// The store of kept pieces (kept.h): indexing the archives in downloads by
// their maps or by cutting them, and reading a piece only when it matches.
#include <stdlib.h>
#include <string.h>
#include "base/files.h"
#include "base/file_open.h"
#include "base/log.h"
#include "text/home_names.h"
#include "text/parse.h"
#include "home/layout.h"
#include "install/kept.h"
#include "net/net.h"
#include "net/sha256.h"

// Turns the archives in downloads into one table of pieces, each with its checksum, archive
// number, offset and length. index opens each archive, fills the table through add_from_map or,
// failing that, add_by_cutting, and sorts it at the end; find searches that order, so it must come
// after index. The archive number selects the open handle in files_ that read_piece reads from.
// Maps are trusted only as far as saying where to look: read_piece hashes the bytes it read before
// it reports a hit.
kept_store::~kept_store()
{
    free(pieces_);
}

// Growing the table may move it, so a pointer that find gave is no longer good after another add.
// Returns 0 only when memory runs out.
int kept_store::add(const char *sha256, unsigned archive, unsigned long long offset, unsigned length)
{
    if (count_ == cap_) {
        // Starts at 4096 entries and doubles: the 4097th piece takes the table to 8192.
        size_t cap = cap_ ? cap_ * 2 : 4096;
        kept_piece *grown = (kept_piece *)realloc(pieces_, cap * sizeof *pieces_);
        // The old block is still in pieces_ when realloc fails, so the earlier entries stay usable
        // and the destructor still frees them.
        if (!grown)
            return 0;
        pieces_ = grown;
        cap_ = cap;
    }
    kept_piece *p = &pieces_[count_++];
    memcpy(p->sha256, sha256, k_sha256_text);
    p->archive = archive;
    p->offset = offset;
    p->length = length;
    return 1;
}

// A plain file's bytes, whole, into a new buffer (freed by the caller): its
// size, or -1 when it is not a file of at most cap bytes that reads whole.
static long long read_whole(HANDLE h, unsigned long long cap, char **out)
{
    *out = NULL;
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart <= 0 ||
        (unsigned long long)size.QuadPart > cap)
        return -1;
    char *buf = (char *)malloc((size_t)size.QuadPart);
    if (!buf)
        return -1;
    DWORD got = 0;
    // One read must give the whole file; a shorter one counts as a failure, and *out is still NULL
    // then.
    if (!ReadFile(h, buf, (DWORD)size.QuadPart, &got, NULL) || got != (DWORD)size.QuadPart) {
        free(buf);
        return -1;
    }
    *out = buf;
    return size.QuadPart;
}

// Returns 0 for a map that is absent, unreadable or of another archive, and index then cuts the
// archive instead. size is that of the open archive, whose bytes are not hashed here.
int kept_store::add_from_map(const wchar_t *map, const char *sha256, unsigned long long size, unsigned archive)
{
    unique_handle h(open_read(map, 0));
    char *text = NULL;
    long long len = h.valid() ? read_whole(h.get(), k_map_max_bytes, &text) : -1;
    if (len < 0)
        return 0;
    piece_map_head head;
    size_t before = count_;
    // Carries the store and the archive number through the reader's void pointer. The first
    // reading below has no callback and only checks the text and its head; the second adds the
    // pieces.
    struct into {
        kept_store *store;
        unsigned archive;
        static int piece(void *ctx, const map_piece *p)
        {
            into *i = (into *)ctx;
            return i->store->add(p->sha256, i->archive, p->offset, p->length);
        }
    } ctx = {this, archive};
    // Only a map of exactly this file: one left from another archive, or cut
    // short, would name pieces that are not where it says.
    int ok = piece_map_read(text, (size_t)len, &head, NULL, NULL) && strcmp(head.sha256, sha256) == 0 &&
             head.size == size && piece_map_read(text, (size_t)len, &head, into::piece, &ctx);
    free(text);
    // The second reading can stop part-way when add runs out of memory; setting the count back
    // drops what it had added.
    if (!ok)
        count_ = before;
    return ok;
}

// One buffer shared by every store, so two threads must not cut archives at the same time.
static unsigned char kept_buf[1 << 20];

int kept_store::add_by_cutting(unsigned archive)
{
    HANDLE h = files_[archive].get();
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(h, zero, NULL, FILE_BEGIN))
        return 0;
    // The cutter's sink: each piece's checksum.
    struct cut {
        kept_store *store;
        unsigned archive;
        sha256_state sha;
        int ok;
        static void bytes(void *ctx, const unsigned char *p, size_t n)
        {
            sha256_add(&((cut *)ctx)->sha, p, (DWORD)n);
        }
        static void piece(void *ctx, unsigned long long offset, unsigned length)
        {
            cut *c = (cut *)ctx;
            char sha[k_sha256_text];
            // Once a piece fails, ok stays 0 and no later piece is added, though the cutter runs
            // on to the end.
            c->ok = c->ok && sha256_end(&c->sha, sha) && c->store->add(sha, c->archive, offset, length);
            // The next piece's bytes go into a fresh hash; without this its checksum would cover
            // the piece before it too.
            sha256_begin(&c->sha);
        }
    } c = {this, archive, {}, 1};
    size_t before = count_;
    sha256_begin(&c.sha);
    piece_sink sink = {&c, cut::bytes, cut::piece};
    piece_cutter cutter;
    piece_cutter_start(&cutter, &sink);
    DWORD got = 0;
    BOOL read_ok;
    // At the end of the file ReadFile succeeds with 0 bytes, which leaves read_ok true; a read
    // error leaves it false, and the pieces found so far are dropped below.
    while ((read_ok = ReadFile(h, kept_buf, sizeof kept_buf, &got, NULL)) && got > 0)
        piece_cutter_feed(&cutter, kept_buf, got);
    if (read_ok)
        piece_cutter_end(&cutter);
    char ignored[k_sha256_text];
    // A hash is still open after the last piece, since each piece begins the next one; it is ended
    // here and its text is not used.
    sha256_end(&c.sha, ignored);
    if (!read_ok || !c.ok) {
        count_ = before;
        return 0;
    }
    return 1;
}

// "<64 lower-case hex digits>.zip": the name of a kept archive, with its
// checksum in sha.
static int kept_name(const wchar_t *name, char sha[k_sha256_text])
{
    const wchar_t *end = take_hex64(name, sha);
    return end && wcscmp(end, L"" VB_ARCHIVE_END) == 0;
}

// The listing of the "*.zip" files in downloads, at its first entry in fd:
// the handle, or INVALID_HANDLE_VALUE when there is none (or the pattern
// does not fit).
static HANDLE list_archives(const wchar_t *downloads, WIN32_FIND_DATAW *fd)
{
    wchar_t pattern[k_path_chars];
    if (home_path(pattern, L"%ls\\*" VB_ARCHIVE_END, downloads) < 0)
        return INVALID_HANDLE_VALUE;
    return FindFirstFileW(pattern, fd);
}

// Goes by names alone and stops at the first match; no archive is opened or checked.
int any_kept_archive(const wchar_t *downloads)
{
    WIN32_FIND_DATAW fd;
    HANDLE f = list_archives(downloads, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    find_handle owned(f);
    char sha[k_sha256_text];
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && kept_name(fd.cFileName, sha))
            return 1;
    } while (FindNextFileW(f, &fd));
    return 0;
}

// Orders by checksum, then by length. The two comparisons avoid an unsigned difference that would
// wrap: lengths 100 and 300 give 0 - 1 = -1.
static int by_sha(const void *a, const void *b)
{
    const kept_piece *x = (const kept_piece *)a, *y = (const kept_piece *)b;
    int c = strcmp(x->sha256, y->sha256);
    return c != 0 ? c : (x->length > y->length) - (x->length < y->length);
}

size_t kept_store::index(const wchar_t *downloads, const char *skip_sha)
{
    WIN32_FIND_DATAW fd;
    HANDLE f = list_archives(downloads, &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    find_handle owned(f);
    do {
        char sha[k_sha256_text];
        // With the table of archives full, the remaining names are passed over without being
        // opened.
        if (archives_ == k_kept_max_archives || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            !kept_name(fd.cFileName, sha) || strcmp(sha, skip_sha) == 0)
            continue;
        // The slot is taken only when archives_ goes up below; an archive that could not be
        // indexed leaves it to the next one.
        unsigned a = archives_;
        wchar_t map[k_path_chars];
        if (home_path(paths_[a], L"%ls\\%ls", downloads, fd.cFileName) < 0 ||
            !map_path(paths_[a], map))
            continue;
        files_[a].reset(open_read(paths_[a], 0));
        LARGE_INTEGER size;
        if (!files_[a].valid() || GetFileType(files_[a].get()) != FILE_TYPE_DISK ||
            !GetFileSizeEx(files_[a].get(), &size)) {
            files_[a].reset();
            continue;
        }
        size_t before = count_;
        int by_map = add_from_map(map, sha, (unsigned long long)size.QuadPart, a);
        if (by_map || add_by_cutting(a)) {
            log_line(L"%ls: %llu pieces kept (%ls)", paths_[a], (unsigned long long)(count_ - before),
                     by_map ? L"from its map" : L"cut here");
            archives_++;
        } else {
            files_[a].reset();
        }
    } while (FindNextFileW(f, &fd));
    // Sorted once, for find's binary search.
    qsort(pieces_, count_, sizeof *pieces_, by_sha);
    return count_;
}

// NULL when no piece has both this checksum and this length. When several archives hold the same
// piece, any one of them may be returned.
const kept_piece *kept_store::find(const char *sha256, unsigned length) const
{
    // The key's archive and offset stay unset, as by_sha does not look at them.
    kept_piece key;
    memcpy(key.sha256, sha256, k_sha256_text);
    key.length = length;
    return (const kept_piece *)bsearch(&key, pieces_, count_, sizeof *pieces_, by_sha);
}

// buf must have room for piece->length bytes, and its content counts only when 1 is returned. The
// read moves the archive's shared file position, so calls for one archive must not overlap.
int kept_store::read_piece(const kept_piece *piece, unsigned char *buf) const
{
    HANDLE h = files_[piece->archive].get();
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)piece->offset;
    DWORD got = 0;
    if (!SetFilePointerEx(h, at, NULL, FILE_BEGIN) || !ReadFile(h, buf, piece->length, &got, NULL) ||
        got != piece->length)
        return 0;
    sha256_state s;
    char sha[k_sha256_text];
    if (!sha256_begin(&s))
        return 0;
    sha256_add(&s, buf, got);
    return sha256_end(&s, sha) && strcmp(sha, piece->sha256) == 0;
}
