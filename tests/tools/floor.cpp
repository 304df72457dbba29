// The platform's own floor for the part downloads of an install: the least
// work that brings the same archives onto the disk, checked and unpacked,
// through the platform's own calls (WinHTTP, CNG's SHA-256, WriteFile, the
// system tar.exe). The install benchmark (bench/run.py) runs it under Wine
// beside the setup, so that the setup's own overhead shows apart from what
// Wine costs.
//
// Usage: floor.exe [--own-hash] BATCHFILE OUTFILE   (Windows paths)
//
// --own-hash hashes with the setup's own SHA-256 (src/net/sha256.cpp, the
// CPU's SHA extensions where it has them) instead of CNG's BCryptHashData:
// the setup hashes faster than CNG does under Wine, so against the CNG floor
// its gain in hashing covers part of its overhead; against this one the
// overhead shows alone.
//
// The batch file (UTF-8) holds one part per line, fields separated by TABs:
//   URL  SHA256  DEST
// For each line in turn, one part at a time on one thread as in the setup:
// a synchronous WinHTTP GET of URL, each read of up to 64 KiB written to
// DEST\SHA256.zip and hashed as it arrives, the digest checked; then
//   "<system folder>\tar.exe" -xf "DEST\SHA256.zip" -C "DEST"
// started hidden in DEST and waited for, with the standard handles that the
// setup's unpack_part gives it.
//
// Left out on purpose, since a floor does only what the platform needs: one
// WinHTTP session for the whole run (the setup opens one per part), no
// progress messages, no ".part" file and rename, no retries, no check of the
// announced length (a short body fails the digest).
//
// OUTFILE receives one JSON line once every part is unpacked:
//   {"parts":N,"bytes":B,"total":S,"download_hash":S,"unpack":S,
//    "download_hash_parts":[S,...],"unpack_parts":[S,...]}
// in seconds of QueryPerformanceCounter: total from before the SHA-256
// provider and the session are opened to the end of the last tar's wait;
// download_hash from the creation of each archive to its checked digest (the
// first part's also holds the opening of the provider and the session);
// unpack from each CreateProcessW of tar to the end of the wait for it.
// Exit codes: 0 done; 1 a part failed, with a message on standard error (an
// HTTP status other than 200, a failed read or write, another digest, a tar
// that failed); 2 a bad command line or batch file.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <winhttp.h>
#include "net/net.h"
#include "net/sha256.h"

// One WinHttpReadData, as the setup's http_get_buf.
const DWORD k_read_bytes = 65536;
const DWORD k_batch_bytes = 65536;
const unsigned k_max_parts = 64;
// Address and tar command line sizes as the setup's (http_get's 1024-unit
// address, unpack_part's 584-unit line); paths are MAX_PATH, k_path_chars
// of the setup's sizes.h.
const unsigned k_url_chars = 1024;
const unsigned k_host_chars = 256;
const unsigned k_tar_line_chars = 584;
// The part of tar's standard error kept for a failure's message, as the setup.
const unsigned k_capture_bytes = 512;
const unsigned k_result_bytes = 16384;

static unsigned char g_read_buf[k_read_bytes];
static char g_batch[k_batch_bytes + 1];
static LARGE_INTEGER g_ticks_per_second;
// CNG hashes, unless --own-hash asks for the setup's SHA-256.
static int g_cng = 1;

struct part_line {
    const char *url;
    const char *sha256;
    const char *dest;
};

struct timings {
    unsigned long long bytes;
    double download_hash[k_max_parts];
    double unpack[k_max_parts];
};

static double now_seconds(void)
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)g_ticks_per_second.QuadPart;
}

// Formats into a fixed buffer: 1, or 0 when the text does not fit (it is
// never cut short silently).
static int format_w(wchar_t *out, size_t cap, const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = _vsnwprintf(out, cap, fmt, args);
    va_end(args);
    out[cap - 1] = 0;
    return n >= 0 && (size_t)n < cap;
}

// Strict UTF-8 to UTF-16 into a fixed buffer: 1, or 0 when the text is not
// UTF-8 or does not fit.
static int widen(const char *text, wchar_t *out, int cap)
{
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, cap) > 0;
}

static int is_sha256_text(const char *s)
{
    for (int i = 0; i < 64; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return 0;
    return s[64] == 0;
}

// The whole batch file into g_batch: its size, or -1 (message given).
static long read_batch(const wchar_t *path)
{
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "floor: cannot open the batch file (error %lu)\n", (unsigned long)GetLastError());
        return -1;
    }
    DWORD size = GetFileSize(f, NULL);
    DWORD got = 0;
    long result = -1;
    // A short read is a failed read.
    if (size == INVALID_FILE_SIZE || size > k_batch_bytes)
        fprintf(stderr, "floor: the batch file is larger than %lu bytes\n", (unsigned long)k_batch_bytes);
    else if (!ReadFile(f, g_batch, size, &got, NULL) || got != size)
        fprintf(stderr, "floor: cannot read the batch file (error %lu)\n", (unsigned long)GetLastError());
    else
        result = (long)size;
    CloseHandle(f);
    if (result >= 0)
        g_batch[result] = 0;
    return result;
}

// Splits g_batch into parts, in place: their number, or -1 (message given).
static int parse_batch(part_line *parts)
{
    int n = 0;
    for (char *line = g_batch; line && *line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = 0;
        size_t len = strlen(line);
        if (len && line[len - 1] == '\r')
            line[len - 1] = 0;
        if (line[0]) {
            char *sha = strchr(line, '\t');
            char *dest = sha ? strchr(sha + 1, '\t') : NULL;
            if (!dest || strchr(dest + 1, '\t')) {
                fprintf(stderr, "floor: batch line %d does not hold URL, SHA256 and DEST separated by TABs\n", n + 1);
                return -1;
            }
            *sha++ = 0;
            *dest++ = 0;
            if (!is_sha256_text(sha)) {
                fprintf(stderr, "floor: batch line %d: the checksum is not 64 lower-case hex digits\n", n + 1);
                return -1;
            }
            if ((unsigned)n == k_max_parts) {
                fprintf(stderr, "floor: the batch file names more than %u parts\n", k_max_parts);
                return -1;
            }
            parts[n].url = line;
            parts[n].sha256 = sha;
            parts[n].dest = dest;
            n++;
        }
        line = next;
    }
    if (n == 0)
        fprintf(stderr, "floor: the batch file names no part\n");
    return n ? n : -1;
}

// The session, opened as the setup's http_get opens its own: automatic proxy
// where the system knows it, the same timeouts and redirect policy.
static HINTERNET open_session(void)
{
    HINTERNET root = WinHttpOpen(L"VelmorinBuilder-Setup/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!root) // older systems know no automatic proxy
        root = WinHttpOpen(L"VelmorinBuilder-Setup/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (!root) {
        fprintf(stderr, "floor: WinHttpOpen failed (error %lu)\n", (unsigned long)GetLastError());
        return NULL;
    }
    WinHttpSetTimeouts(root, 30000, 30000, 30000, 60000);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(root, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    return root;
}

// Creates every folder of an absolute path, as the setup's mkdirs: a folder
// that cannot be made shows as a failed CreateFileW of the archive.
static void make_dirs(const wchar_t *path)
{
    wchar_t copy[k_path_chars];
    wcsncpy_s(copy, k_path_chars, path, _TRUNCATE);
    for (size_t i = 3; copy[i]; i++) {
        if (copy[i] != L'\\')
            continue;
        copy[i] = 0;
        CreateDirectoryW(copy, NULL);
        copy[i] = L'\\';
    }
    CreateDirectoryW(copy, NULL);
}

static void digest_text(const unsigned char digest[32], char out[65])
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[64] = 0;
}

// One part's GET into its archive, hashed as it arrives: 1, or 0 with the
// message given. Every handle it opens is closed on every path out.
static int fetch_part(HINTERNET root, BCRYPT_ALG_HANDLE alg, const part_line *part, unsigned k, const wchar_t *archive,
                      unsigned long long *bytes)
{
    wchar_t url[k_url_chars];
    wchar_t host[k_host_chars];
    wchar_t path[k_url_chars];
    URL_COMPONENTS comps;
    memset(&comps, 0, sizeof comps);
    comps.dwStructSize = sizeof comps;
    comps.lpszHostName = host;
    comps.dwHostNameLength = k_host_chars;
    comps.lpszUrlPath = path;
    comps.dwUrlPathLength = k_url_chars;
    if (!widen(part->url, url, k_url_chars) || !WinHttpCrackUrl(url, 0, 0, &comps)) {
        fprintf(stderr, "floor: part %u: cannot use the address %s (error %lu)\n", k, part->url,
                (unsigned long)GetLastError());
        return 0;
    }

    HINTERNET connection = NULL, request = NULL;
    HANDLE file = INVALID_HANDLE_VALUE;
    BCRYPT_HASH_HANDLE hash = NULL;
    sha256_state own;
    sha256_begin(&own);
    DWORD status = 0;
    DWORD size = sizeof status;
    unsigned long long total = 0;
    unsigned char digest[32];
    char digest_hex[65];
    int ok = 0;

    file = CreateFileW(archive, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "floor: part %u: cannot create the archive in %s (error %lu)\n", k, part->dest,
                (unsigned long)GetLastError());
        goto done;
    }
    if (g_cng && BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) != 0) {
        hash = NULL;
        fprintf(stderr, "floor: part %u: BCryptCreateHash failed\n", k);
        goto done;
    }
    connection = WinHttpConnect(root, host, comps.nPort, 0);
    if (connection)
        request = WinHttpOpenRequest(connection, L"GET", path, NULL, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     comps.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request || !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, NULL)) {
        fprintf(stderr, "floor: part %u: the request for %s failed (error %lu)\n", k, part->url,
                (unsigned long)GetLastError());
        goto done;
    }
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        status = 0;
    if (status != 200) {
        fprintf(stderr, "floor: part %u: HTTP status %lu for %s\n", k, (unsigned long)status, part->url);
        goto done;
    }
    for (;;) {
        DWORD got = 0;
        DWORD written = 0;
        if (!WinHttpReadData(request, g_read_buf, k_read_bytes, &got)) {
            fprintf(stderr, "floor: part %u: reading %s failed after %llu bytes (error %lu)\n", k, part->url, total,
                    (unsigned long)GetLastError());
            goto done;
        }
        if (got == 0)
            break;
        if (!WriteFile(file, g_read_buf, got, &written, NULL) || written != got) {
            fprintf(stderr, "floor: part %u: writing the archive in %s failed (error %lu)\n", k, part->dest,
                    (unsigned long)GetLastError());
            goto done;
        }
        if (!g_cng)
            sha256_add(&own, g_read_buf, got);
        else if (BCryptHashData(hash, g_read_buf, got, 0) != 0) {
            fprintf(stderr, "floor: part %u: BCryptHashData failed\n", k);
            goto done;
        }
        total += got;
    }
    if (!g_cng) {
        sha256_end(&own, digest_hex);
    } else {
        if (BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) {
            fprintf(stderr, "floor: part %u: BCryptFinishHash failed\n", k);
            goto done;
        }
        digest_text(digest, digest_hex);
    }
    if (strcmp(digest_hex, part->sha256) != 0) {
        fprintf(stderr, "floor: part %u: %s gave %llu bytes with SHA-256 %s, expected %s\n", k, part->url, total,
                digest_hex, part->sha256);
        goto done;
    }
    *bytes += total;
    ok = 1;
done:
    if (request)
        WinHttpCloseHandle(request);
    if (connection)
        WinHttpCloseHandle(connection);
    if (hash)
        BCryptDestroyHash(hash);
    // The setup closes its download file before it checks the digest; the
    // close counts in the same phase here.
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file) && ok) {
        fprintf(stderr, "floor: part %u: closing the archive failed (error %lu)\n", k, (unsigned long)GetLastError());
        ok = 0;
    }
    return ok;
}

// Reads tar's standard error to its end, keeping the first bytes: tar never
// blocks on a full pipe, and the wait for its exit comes after this.
static void drain(HANDLE pipe, char capture[k_capture_bytes])
{
    char chunk[512];
    size_t held = 0;
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, NULL) && got > 0) {
        size_t take = k_capture_bytes - 1 - held < got ? k_capture_bytes - 1 - held : got;
        memcpy(capture + held, chunk, take);
        held += take;
    }
    capture[held] = 0;
}

// The system tar on one archive, started and waited for as the setup's
// unpack_part does it: hidden, no console, standard input and output on NUL,
// standard error into a pipe that is read to its end. 1, or 0 with the
// message given.
static int unpack(const part_line *part, unsigned k, const wchar_t *archive, const wchar_t *dest)
{
    wchar_t system[k_path_chars];
    wchar_t line[k_tar_line_chars];
    system[0] = 0;
    if (!GetSystemDirectoryW(system, k_path_chars) ||
        !format_w(line, k_tar_line_chars, L"\"%ls\\tar.exe\" -xf \"%ls\" -C \"%ls\"", system, archive, dest)) {
        fprintf(stderr, "floor: part %u: no tar command line for %s\n", k, part->dest);
        return 0;
    }

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE read_end = NULL, write_end = NULL;
    HANDLE nul = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    char capture[k_capture_bytes];
    capture[0] = 0;
    DWORD exit_code = 0;
    int ok = 0;

    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        read_end = write_end = NULL;
        fprintf(stderr, "floor: part %u: CreatePipe failed (error %lu)\n", k, (unsigned long)GetLastError());
        goto done;
    }
    // Only the write end goes to tar: the pipe ends when tar's copy closes.
    if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        fprintf(stderr, "floor: part %u: SetHandleInformation failed (error %lu)\n", k, (unsigned long)GetLastError());
        goto done;
    }
    nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                      0, NULL);
    if (nul == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "floor: part %u: cannot open NUL (error %lu)\n", k, (unsigned long)GetLastError());
        goto done;
    }
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nul;
    si.hStdOutput = nul;
    si.hStdError = write_end;
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, dest, &si, &pi)) {
        fprintf(stderr, "floor: part %u: cannot start %ls (error %lu)\n", k, line, (unsigned long)GetLastError());
        pi.hProcess = pi.hThread = NULL;
        goto done;
    }
    CloseHandle(pi.hThread);
    pi.hThread = NULL;
    // Our copies must go before the drain, or the pipe never reports its end.
    CloseHandle(write_end);
    write_end = NULL;
    CloseHandle(nul);
    nul = INVALID_HANDLE_VALUE;
    drain(read_end, capture);
    if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(pi.hProcess, &exit_code)) {
        fprintf(stderr, "floor: part %u: cannot read tar.exe's exit status (error %lu)\n", k,
                (unsigned long)GetLastError());
        goto done;
    }
    if (exit_code != 0) {
        fprintf(stderr, "floor: part %u: tar.exe exited with code %lu unpacking into %s; its standard error:\n%s\n", k,
                (unsigned long)exit_code, part->dest, capture);
        goto done;
    }
    ok = 1;
done:
    if (pi.hProcess)
        CloseHandle(pi.hProcess);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (write_end)
        CloseHandle(write_end);
    if (read_end)
        CloseHandle(read_end);
    return ok;
}

// Every part in turn: download and hash, then unpack. 1, or 0 with the
// message given; the session and the algorithm are closed on both paths.
static int run_parts(const part_line *parts, int n, timings *t)
{
    double start = now_seconds();
    BCRYPT_ALG_HANDLE alg = NULL;
    if (g_cng && BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0) {
        fprintf(stderr, "floor: BCryptOpenAlgorithmProvider(SHA256) failed\n");
        return 0;
    }
    HINTERNET root = open_session();
    int ok = root != NULL;
    for (int k = 0; ok && k < n; k++) {
        wchar_t dest[k_path_chars];
        wchar_t sha[65];
        wchar_t archive[k_path_chars];
        if (!widen(parts[k].dest, dest, k_path_chars) || !widen(parts[k].sha256, sha, 65) ||
            !format_w(archive, k_path_chars, L"%ls\\%ls.zip", dest, sha)) {
            fprintf(stderr, "floor: part %d: the folder %s is not UTF-8 or too long\n", k + 1, parts[k].dest);
            ok = 0;
            break;
        }
        make_dirs(dest);
        ok = fetch_part(root, alg, &parts[k], k + 1, archive, &t->bytes);
        double fetched = now_seconds();
        // The session's opening counts with the first part.
        t->download_hash[k] = fetched - start;
        ok = ok && unpack(&parts[k], k + 1, archive, dest);
        start = now_seconds();
        t->unpack[k] = start - fetched;
    }
    if (root)
        WinHttpCloseHandle(root);
    if (alg)
        BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

static void put_list(char *out, size_t cap, size_t *len, const double *values, int n)
{
    for (int i = 0; i < n && *len < cap; i++)
        *len += (size_t)snprintf(out + *len, cap - *len, i ? ",%.6f" : "%.6f", values[i]);
}

// The result line, written in one call to a new OUTFILE: 1, or 0 with the
// message given.
static int write_result(const wchar_t *path, int n, const timings *t, double total)
{
    static char text[k_result_bytes];
    double download_hash = 0, unpack_s = 0;
    for (int i = 0; i < n; i++) {
        download_hash += t->download_hash[i];
        unpack_s += t->unpack[i];
    }
    size_t len = (size_t)snprintf(text, sizeof text,
                                  "{\"parts\":%d,\"bytes\":%llu,\"total\":%.6f,\"download_hash\":%.6f,\"unpack\":%.6f,"
                                  "\"download_hash_parts\":[",
                                  n, t->bytes, total, download_hash, unpack_s);
    put_list(text, sizeof text, &len, t->download_hash, n);
    if (len < sizeof text)
        len += (size_t)snprintf(text + len, sizeof text - len, "],\"unpack_parts\":[");
    put_list(text, sizeof text, &len, t->unpack, n);
    if (len < sizeof text)
        len += (size_t)snprintf(text + len, sizeof text - len, "]}\n");
    if (len >= sizeof text) {
        fprintf(stderr, "floor: the result does not fit %u bytes\n", k_result_bytes);
        return 0;
    }
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "floor: cannot create the output file (error %lu)\n", (unsigned long)GetLastError());
        return 0;
    }
    DWORD done = 0;
    int ok = WriteFile(f, text, (DWORD)len, &done, NULL) && done == (DWORD)len;
    if (!ok)
        fprintf(stderr, "floor: cannot write the output file (error %lu)\n", (unsigned long)GetLastError());
    if (!CloseHandle(f) && ok) {
        fprintf(stderr, "floor: cannot close the output file (error %lu)\n", (unsigned long)GetLastError());
        ok = 0;
    }
    return ok;
}

// A crash ends the run at once with the exception code as its exit code:
// Wine would otherwise start its debugger with a dialog that nobody closes.
static LONG WINAPI end_on_crash(EXCEPTION_POINTERS *info)
{
    fflush(stderr);
    ExitProcess(info->ExceptionRecord->ExceptionCode);
}

int main(void)
{
    SetUnhandledExceptionFilter(end_on_crash);
    QueryPerformanceFrequency(&g_ticks_per_second);
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int own = argv && argc == 4 && wcscmp(argv[1], L"--own-hash") == 0;
    g_cng = !own;
    if (!argv || argc != 3 + own) {
        fprintf(stderr, "usage: floor.exe [--own-hash] BATCHFILE OUTFILE\n");
        if (argv)
            LocalFree(argv);
        return 2;
    }
    wchar_t out_path[k_path_chars];
    int out_fits = wcslen(argv[2 + own]) < k_path_chars;
    if (out_fits)
        wcscpy_s(out_path, k_path_chars, argv[2 + own]);
    long size = read_batch(argv[1 + own]);
    LocalFree(argv);
    if (!out_fits) {
        fprintf(stderr, "floor: the output path is longer than %u characters\n", k_path_chars - 1);
        return 2;
    }
    static part_line parts[k_max_parts];
    int n = size < 0 ? -1 : parse_batch(parts);
    if (n < 0)
        return 2;

    static timings t;
    double start = now_seconds();
    if (!run_parts(parts, n, &t))
        return 1;
    double total = now_seconds() - start;
    return write_result(out_path, n, &t, total) ? 0 : 1;
}
