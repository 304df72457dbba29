#include <stdio.h>
#include <string.h>
#include "app/report.h"
#include "home/home.h"
#include "install/install.h"
#include "net/net.h"

static unsigned char file_sha256_buf[1 << 20];

static void digest_text(const unsigned char digest[32], char out[k_sha256_text])
{
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

int file_sha256(const wchar_t *path, char out[k_sha256_text])
{
    BCRYPT_ALG_HANDLE alg = NULL;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0)
        return 0;
    BCRYPT_HASH_HANDLE hash = NULL;
    int ok = 0;
    if (BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) == 0) {
        HANDLE h =
            CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD got = 0;
            while (ReadFile(h, file_sha256_buf, sizeof file_sha256_buf, &got, NULL) && got > 0)
                BCryptHashData(hash, file_sha256_buf, got, 0);
            CloseHandle(h);
            unsigned char digest[32];
            ok = BCryptFinishHash(hash, digest, 32, 0) == 0;
            if (ok)
                digest_text(digest, out);
        }
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

// One attempt: the body goes to the download file while it is hashed.
// Gives http_get's result and the digest of what was written.
static int fetch_once(const setup_part *part, int attempt, HANDLE file, char digest_out[k_sha256_text])
{
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0);
    if (alg)
        BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0);
    hashed_file target = {file, hash};
    g_http_status = 0;
    int ok = 0;
    char direct[k_url_bytes];
    if (attempt % 2 == 0 && api_link_for(part->url, direct))
        ok = http_get(direct, file_sink, &target, part->size, L"application/octet-stream");
    else
        ok = http_get(part->url, file_sink, &target, part->size, NULL);
    unsigned char digest[32];
    memset(digest, 0, sizeof digest);
    if (hash) {
        BCryptFinishHash(hash, digest, 32, 0);
        BCryptDestroyHash(hash);
    }
    if (alg)
        BCryptCloseAlgorithmProvider(alg, 0);
    InterlockedExchange(&g_percent, -1);
    digest_text(digest, digest_out);
    return ok && hash;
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

void download_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *archive)
{
    wchar_t partial[k_path_chars];
    need_path(partial, L"%ls.part", archive);
    need_room(part, k, n, downloads);
    for (int attempt = 1;; attempt++) {
        if (attempt > 1) {
            status(L"Part %d of %d: the download server didn't answer (%lu). Trying again in %d s...", k, n,
                   g_http_status, waits[attempt - 2]);
            wait_seconds(waits[attempt - 2]);
        }
        status(L"Downloading part %d of %d (%llu MB)...", k, n, part->size / 1048576ULL);
        HANDLE file = CreateFileW(partial, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (file == INVALID_HANDLE_VALUE)
            fail(L"Could not write to %ls.", downloads);
        char digest[k_sha256_text];
        int ok = fetch_once(part, attempt, file, digest);
        CloseHandle(file);
        if (!ok) {
            if (retryable_status(g_http_status) && attempt < 8)
                continue;
            DeleteFileW(partial);
            if (retryable_status(g_http_status))
                fail(L"Downloading part %d of %d failed: the download server is failing right now (tried 8 times "
                     L"over 3 minutes). This is on the server's side. The parts already downloaded are kept: run "
                     L"VelmorinBuilder.exe again in a few minutes and it carries on from here.",
                     k, n);
            fail(L"Downloading part %d of %d failed. Check your connection and free space, then try again.", k, n);
        }
        if (strcmp(digest, part->sha256) != 0) {
            DeleteFileW(partial);
            fail(L"Part %d of %d did not download correctly (its checksum differs). Try again.", k, n);
        }
        if (!MoveFileExW(partial, archive, MOVEFILE_REPLACE_EXISTING)) {
            DWORD error = GetLastError();
            DeleteFileW(partial);
            fail(L"Could not place part %d of %d in %ls (Windows error %lu).", k, n, downloads, error);
        }
        return;
    }
}
