#include <stdio.h>
#include <string.h>
#include "app/report.h"
#include "home/home.h"
#include "install/install.h"
#include "net/net.h"

static unsigned char file_sha256_buf[1 << 20];

int file_sha256(const wchar_t *path, char out[k_sha256_text])
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    sha256_state s;
    sha256_begin(&s);
    DWORD got = 0;
    BOOL read_ok;
    while ((read_ok = ReadFile(h, file_sha256_buf, sizeof file_sha256_buf, &got, NULL)) && got > 0)
        sha256_add(&s, file_sha256_buf, got);
    CloseHandle(h);
    // A read that failed half-way must not pass for the digest of the file.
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
    return 1;
}

int fetch_with_waits(const fetch_steps *steps, DWORD *last)
{
    *last = 0;
    for (int attempt = 1; attempt <= 8; attempt++) {
        if (attempt > 1) {
            steps->waiting(steps->ctx, *last, waits[attempt - 2]);
            wait_seconds(waits[attempt - 2]);
        }
        if (steps->attempt(steps->ctx, attempt, last))
            return 1;
        if (!retryable_status(*last))
            return 0;
    }
    return 0;
}

// A part that cannot fit would fail only once it filled the drive, and
// again on every retry: say so before the first byte. A volume that does not
// tell its free space is tried as before.
static void need_room(const setup_part *part, int k, int n, const wchar_t *downloads)
{
    ULARGE_INTEGER free_bytes;
    if (part->size == 0 || !GetDiskFreeSpaceExW(downloads, &free_bytes, NULL, NULL) ||
        free_bytes.QuadPart >= part->size)
        return;
    unsigned long long need_mb = part->size / 1048576ULL + (part->size % 1048576ULL != 0);
    fail(L"Not enough free space for part %d of %d in %ls: it needs %llu MB and %llu MB are free. Free some space "
         L"on that drive, then run the setup again.",
         k, n, downloads, need_mb, (unsigned long long)(free_bytes.QuadPart / 1048576ULL));
}

// One part's download: where it goes, and the digest of the last attempt.
struct part_download {
    const setup_part *part;
    int k, n;
    const wchar_t *downloads;
    const wchar_t *partial;
    char digest[k_sha256_text];
};

static void part_waiting(void *ctx, DWORD answer, int seconds)
{
    part_download *d = (part_download *)ctx;
    status(L"Part %d of %d: the download server didn't answer (%lu). Trying again in %d s...", d->k, d->n, answer,
           seconds);
}

// One attempt: the body goes to the download file while it is hashed. Every
// second attempt goes through the release API's address when there is one.
static int part_attempt(void *ctx, int attempt, DWORD *answer)
{
    part_download *d = (part_download *)ctx;
    status(L"Downloading part %d of %d (%llu MB)...", d->k, d->n, d->part->size / 1048576ULL);
    part_file target = {INVALID_HANDLE_VALUE, {NULL, NULL}, d->part->size, 0};
    target.file = CreateFileW(d->partial, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (target.file == INVALID_HANDLE_VALUE)
        fail(L"Could not write to %ls.", d->downloads);
    int ok = sha256_begin(&target.sha);
    if (ok) {
        char direct[k_url_bytes];
        if (attempt % 2 == 0 && api_link_for(d->part->url, direct, answer))
            ok = http_get(direct, part_sink, &target, d->part->size, L"application/octet-stream", answer);
        else
            ok = http_get(d->part->url, part_sink, &target, d->part->size, NULL, answer);
    }
    ok = sha256_end(&target.sha, d->digest) && ok;
    CloseHandle(target.file);
    progress(-1);
    return ok;
}

void download_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *archive)
{
    wchar_t partial[k_path_chars];
    need_path(partial, L"%ls.part", archive);
    need_room(part, k, n, downloads);
    part_download d = {part, k, n, downloads, partial, ""};
    fetch_steps steps = {part_attempt, part_waiting, &d};
    DWORD last = 0;
    if (!fetch_with_waits(&steps, &last)) {
        DeleteFileW(partial);
        if (retryable_status(last))
            fail(L"Downloading part %d of %d failed: the download server is failing right now (tried 8 times "
                 L"over 3 minutes). This is on the server's side. The parts already downloaded are kept: run "
                 L"VelmorinBuilder.exe again in a few minutes and it carries on from here.",
                 k, n);
        fail(L"Downloading part %d of %d failed. Check your connection and free space, then try again.", k, n);
    }
    if (strcmp(d.digest, part->sha256) != 0) {
        DeleteFileW(partial);
        fail(L"Part %d of %d did not download correctly (its checksum differs). Try again.", k, n);
    }
    if (!MoveFileExW(partial, archive, MOVEFILE_REPLACE_EXISTING)) {
        DWORD error = GetLastError();
        DeleteFileW(partial);
        fail(L"Could not place part %d of %d in %ls (Windows error %lu).", k, n, downloads, error);
    }
}
