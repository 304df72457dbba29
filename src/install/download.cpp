#include <stdio.h>
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/report.h"
#include "home/home.h"
#include "install/install.h"
#include "net/net.h"

static unsigned char file_sha256_buf[1 << 20];

// Adds the open file's bytes to the hash: 1 with their count, 0 when it
// cannot be read whole.
static int hash_handle_into(HANDLE h, sha256_state *s, unsigned long long *bytes)
{
    *bytes = 0;
    DWORD got = 0;
    BOOL read_ok;
    while ((read_ok = ReadFile(h, file_sha256_buf, sizeof file_sha256_buf, &got, NULL)) && got > 0) {
        sha256_add(s, file_sha256_buf, got);
        *bytes += got;
    }
    // A read that failed half-way must not pass for the digest of the file.
    return read_ok != 0;
}

int file_sha256(const wchar_t *path, char out[k_sha256_text])
{
    sha256_state s;
    sha256_begin(&s);
    unsigned long long bytes;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    int read_ok = h != INVALID_HANDLE_VALUE && hash_handle_into(h, &s, &bytes);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return sha256_end(&s, out) && read_ok;
}

int part_sink(void *ctx, const unsigned char *data, DWORD len)
{
    part_file *f = (part_file *)ctx;
    DWORD done = 0;
    if (!WriteFile(f->file, data, len, &done, NULL) || done != len)
        return 0;
    sha256_add(&f->sha, data, len);
    f->got += len;
    if (f->size != 0)
        progress((LONG)(f->got * 100 / f->size));
    if (f->k && !f->halfway && f->size != 0 && f->got * 2 >= f->size) {
        f->halfway = 1;
        crash_point("download", f->k);
    }
    return 1;
}

void use_downloads(const wchar_t *downloads)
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
        fail(L"The downloads folder %ls is a link to another place (a junction or symbolic link). The setup keeps "
             L"its downloads only in a folder of its own: remove the link, then run the setup again.",
             downloads);
    }
}

// A part that cannot fit would fail only once it filled the drive, and
// again on every retry: say so before the first byte. A volume that does not
// tell its free space is tried as before.
static void need_room(const setup_part *part, int k, int n, const wchar_t *downloads, unsigned long long have)
{
    ULARGE_INTEGER free_bytes;
    unsigned long long need = part->size > have ? part->size - have : 0;
    if (need == 0 || !GetDiskFreeSpaceExW(downloads, &free_bytes, NULL, NULL) || free_bytes.QuadPart >= need)
        return;
    unsigned long long need_mb = need / 1048576ULL + (need % 1048576ULL != 0);
    fail(L"Not enough free space for part %d of %d in %ls: it needs %llu MB and %llu MB are free. Free some space "
         L"on that drive, then run the setup again.",
         k, n, downloads, need_mb, (unsigned long long)(free_bytes.QuadPart / 1048576ULL));
}

// An attempt that brings at least this many new bytes does not count as a
// failed one.
static const unsigned long long k_progress_bytes = 1ULL << 20;

// One part's download. The partial file holds exactly the bytes the hash
// covers (f.got of them); they came in answers with validator, and the
// record beside the file keeps that validator and the part's address, so
// that a later attempt or run can ask for the rest. f comes first: it is
// the sink's context, and the same pointer is the download's.
struct part_download {
    part_file f;
    const setup_part *part;
    int k, n;
    const wchar_t *downloads;
    const wchar_t *partial;
    const wchar_t *record;
    char validator[k_validator_bytes];
    int whole_next;          // the server refused the last continuation: ask for all
    int continued;           // bytes were added to earlier ones (this run or an earlier)
    unsigned long long high; // the most bytes held so far in this run
};

// Drops what is held: the hash starts anew, and the record goes, so that it
// never names bytes that are not there. The file is cut by the caller.
static void start_over(part_download *d)
{
    char ignored[k_sha256_text];
    sha256_end(&d->f.sha, ignored);
    sha256_begin(&d->f.sha);
    d->f.got = 0;
    d->f.halfway = 0;
    d->continued = 0;
    d->validator[0] = 0;
    remove_name(d->record);
}

// Takes over a partial download of an earlier run when its record says where
// it came from and the address is still the part's: its bytes are hashed
// again (a power cut may have left anything in them; the final checksum
// decides). Only a plain file with one name is continued: a link or a second
// name there would have the download written into a file elsewhere. Anything
// else goes, by its name alone.
static void take_partial(part_download *d)
{
    unsigned char text[k_validator_bytes + k_url_bytes + 2];
    size_t len = 0;
    char validator[k_validator_bytes], url[k_url_bytes];
    int not_plain;
    HANDLE h = open_own(d->partial, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN, &not_plain);
    int taken = h != INVALID_HANDLE_VALUE && read_small_file(d->record, text, sizeof text, &len) == 1 &&
                resume_record_read((const char *)text, len, validator, url) && strcmp(url, d->part->url) == 0 &&
                hash_handle_into(h, &d->f.sha, &d->f.got) &&
                d->f.got <= (d->part->size != 0 ? d->part->size : k_part_max_bytes);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (taken) {
        memcpy(d->validator, validator, sizeof validator);
        d->continued = d->f.got > 0;
        d->high = d->f.got;
        log_line(L"part %d of %d: %llu bytes of an earlier run are here (validator %hs)", d->k, d->n, d->f.got,
                 validator);
        return;
    }
    if (not_plain)
        log_line(L"%ls is not a plain file of the setup's: its name goes, and the part starts over", d->partial);
    start_over(d);
    remove_name(d->partial);
}

static int part_begin(void *ctx, unsigned long long start, const char *validator)
{
    part_download *d = (part_download *)ctx;
    if (start != 0) {
        d->continued = 1;
        return 1;
    }
    // The whole file comes: what was here goes, and the record names the new
    // answer before any of its bytes are kept.
    LARGE_INTEGER zero = {};
    if (d->f.got > 0 && (!SetFilePointerEx(d->f.file, zero, NULL, FILE_BEGIN) || !SetEndOfFile(d->f.file)))
        return 0;
    start_over(d);
    d->whole_next = 0;
    if (validator[0]) {
        char text[k_validator_bytes + k_url_bytes + 2];
        if (resume_record_form(validator, d->part->url, text, sizeof text) < (int)sizeof text &&
            write_record(d->record, text))
            memcpy(d->validator, validator, k_validator_bytes);
    }
    return 1;
}

static void part_waiting(part_download *d, DWORD answer, int seconds)
{
    status(L"Part %d of %d: the download server didn't answer (%lu). Trying again in %d s...", d->k, d->n, answer,
           seconds);
}

// One attempt: the rest of the part when bytes with a validator are here,
// else all of it; the body goes to the download file while it is hashed.
// Every second attempt goes through the release API's address when there is
// one. A failure that brought at least k_progress_bytes new bytes uses up no
// attempt.
static attempt_result part_attempt(part_download *d, int attempt, DWORD *answer)
{
    unsigned long long size = d->part->size;
    int resume = d->f.got > 0 && d->validator[0] && !d->whole_next;
    // Bytes are continued only in the plain file the setup wrote; anything
    // else at the name is replaced by a new file.
    int not_plain = 0;
    d->f.file = INVALID_HANDLE_VALUE;
    if (resume) {
        d->f.file = open_own(d->partial, GENERIC_WRITE, 0, FILE_FLAG_SEQUENTIAL_SCAN, &not_plain);
        resume = d->f.file != INVALID_HANDLE_VALUE;
    }
    if (!resume) {
        if (not_plain)
            log_line(L"%ls is not a plain file of the setup's any more: the part starts over", d->partial);
        d->f.file = create_new(d->partial, GENERIC_WRITE, 0, FILE_FLAG_SEQUENTIAL_SCAN);
    }
    DWORD open_error = GetLastError();
    if (resume) {
        status(L"Downloading part %d of %d (%llu MB, %llu MB already here)...", d->k, d->n, size / 1048576ULL,
               d->f.got / 1048576ULL);
        if (size != 0)
            progress((LONG)(d->f.got * 100 / size));
    } else {
        status(L"Downloading part %d of %d (%llu MB)...", d->k, d->n, size / 1048576ULL);
    }
    if (d->f.file == INVALID_HANDLE_VALUE) {
        log_line(L"could not open %ls (Windows error %lu)", d->partial, open_error);
        fail(L"Could not write to %ls.", d->downloads);
    }
    if (!resume)
        start_over(d);
    // The file keeps exactly the bytes the hash covers: the tail of a write
    // that failed half-way goes.
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)d->f.got;
    int ok = SetFilePointerEx(d->f.file, at, NULL, FILE_BEGIN) && SetEndOfFile(d->f.file);
    http_get_options o = {part_sink, d, part_begin, size, NULL, resume ? d->f.got : 0, d->validator};
    http_answer got;
    memset(&got, 0, sizeof got);
    *answer = 0;
    if (ok) {
        char direct[k_url_bytes];
        const char *url = d->part->url;
        if (attempt % 2 == 0 && api_link_for(d->part->url, direct, answer)) {
            url = direct;
            o.accept = L"application/octet-stream";
        }
        ok = http_fetch(url, &o, &got);
        *answer = got.status;
    }
    CloseHandle(d->f.file);
    d->f.file = INVALID_HANDLE_VALUE;
    progress(-1);
    if (ok)
        return attempt_done;
    unsigned long long fresh = d->f.got > d->high ? d->f.got - d->high : 0;
    if (d->f.got > d->high)
        d->high = d->f.got;
    if (fresh >= k_progress_bytes)
        return attempt_progressed;
    // The server refused to continue: the next attempt asks for all of it.
    if (got.mismatch) {
        d->whole_next = 1;
        return attempt_retry;
    }
    return attempt_failed;
}

void download_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *archive)
{
    wchar_t partial[k_path_chars], record[k_path_chars];
    need_path(partial, L"%ls.part", archive);
    need_path(record, L"%ls.resume", archive);
    static part_download d;
    memset(&d, 0, sizeof d);
    d.f.file = INVALID_HANDLE_VALUE;
    d.f.size = part->size;
    d.f.k = k;
    d.part = part;
    d.k = k;
    d.n = n;
    d.downloads = downloads;
    d.partial = partial;
    d.record = record;
    sha256_begin(&d.f.sha);
    take_partial(&d);
    need_room(part, k, n, downloads, d.f.got);
    auto attempt = [&](int number, DWORD *answer) { return part_attempt(&d, number, answer); };
    auto waiting = [&](DWORD answer, int seconds) { part_waiting(&d, answer, seconds); };
    for (int round = 1;; round++) {
        DWORD last = 0;
        int whole = part->size != 0 && d.f.got == part->size && d.validator[0];
        if (!whole && !fetch_with_waits(attempt, waiting, &last)) {
            char ignored[k_sha256_text];
            sha256_end(&d.f.sha, ignored);
            // What arrived stays for the next run when it can be continued.
            if (d.f.got == 0 || !d.validator[0]) {
                remove_name(partial);
                remove_name(record);
            }
            if (retryable_status(last))
                fail(L"Downloading part %d of %d failed: the download server is failing right now (tried 8 times "
                     L"over 3 minutes). This is on the server's side. The parts already downloaded are kept: run "
                     L"VelmorinBuilder.exe again in a few minutes and it carries on from here.",
                     k, n);
            fail(L"Downloading part %d of %d failed. Check your connection and free space, then try again.", k, n);
        }
        char digest[k_sha256_text];
        int hashed = sha256_end(&d.f.sha, digest);
        log_line(L"part %d of %d: downloaded, checksum %hs%ls", k, n, hashed ? digest : "(none)",
                 hashed && strcmp(digest, part->sha256) == 0 ? L" matches" : L" differs");
        if (!hashed || strcmp(digest, part->sha256) != 0) {
            remove_name(partial);
            remove_name(record);
            // Bytes joined to earlier ones may come from two versions of a
            // file that changed without a new validator: once more, all of
            // it from this run.
            if (d.continued && round == 1) {
                start_over(&d);
                d.high = 0;
                continue;
            }
            fail(L"Part %d of %d did not download correctly (its checksum differs). Try again.", k, n);
        }
        break;
    }
    // The move replaces the name <archive>: whatever was there (a link or a
    // second name of a file elsewhere included) loses that name only.
    if (!MoveFileExW(partial, archive, MOVEFILE_REPLACE_EXISTING)) {
        DWORD error = GetLastError();
        remove_name(partial);
        remove_name(record);
        fail(L"Could not place part %d of %d in %ls (Windows error %lu).", k, n, downloads, error);
    }
    remove_name(record);
}
