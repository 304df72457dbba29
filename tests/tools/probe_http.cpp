// Calls the program's own download code (the test build's http_get with
// its sinks, and api_link_for) and reports what a caller of it sees, one JSON
// line per command. Several commands per run keep Wine process starts down.
//
// Usage: probe_http.exe BATCHFILE OUTFILE   (Windows paths). The batch file
// holds one command per line, fields separated by TABs; the results go to
// OUTFILE, since a pipe on standard output may be held open by Wine's own
// background processes.
//
//   get  URL  SINK  EXPECTED  ACCEPT  PERCENT
//        SINK: mem (mem_sink), file (the part's download object into a
//        temporary file, of EXPECTED as its size), refuse2 (that download
//        behind a receiver that refuses the second chunk); EXPECTED: the expected size
//        (0: none); ACCEPT: the Accept type, or - for none; PERCENT: the bar's
//        percentage before the call.
//   -> {"cmd":"get","result","status" (the status http_get gave back),
//       "percent" (the bar's afterwards),"posts",
//       "chunks" (sink calls),"bytes" (bytes the sink took),
//       "seen":[the bar's percentage as each chunk reached the sink],
//       "lens":[length of each chunk handed to the sink],"sha256",
//       "data_null","terminated"   (mem)
//       "file_size"                (file and refuse2)}
//
//   link LINK
//   -> {"cmd":"link","result","status","out"}
//
// The reports go to a message-only window of this thread: the sink's
// progress posts queue up there during the call and are counted afterwards.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include "base/report.h"
#include "install/part_download.h"
#include "net/net.h"
#include "net/sha256.h"

// Passes the answer on to the receiver under test, noting each chunk.
struct chunk_log final : http_receiver {
    unsigned chunks;
    unsigned long long bytes;
    int refuse_at; // chunk number that is refused, 0 for none
    http_receiver *inner;
    long seen[4096];
    DWORD lens[4096];
    unsigned nseen;

    int begin(unsigned long long start, const char *validator) override
    {
        return inner->begin(start, validator);
    }
    int take(const unsigned char *data, DWORD len) override
    {
        chunks++;
        if (nseen < sizeof seen / sizeof seen[0]) {
            lens[nseen] = len;
            seen[nseen++] = progress_read();
        }
        if (refuse_at && (int)chunks == refuse_at)
            return 0;
        int ok = inner->take(data, len);
        if (ok)
            bytes += len;
        return ok;
    }
};

static void put_json_text(const char *s)
{
    putchar('"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static int sha256_of(const unsigned char *data, size_t len, char out[k_sha256_text])
{
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, data, (DWORD)len);
    return sha256_end(&s, out);
}

static HWND g_reports;

static unsigned drain_posts(void)
{
    unsigned n = 0;
    MSG msg;
    while (PeekMessageW(&msg, g_reports, WM_SETUP_STATUS, WM_SETUP_STATUS, PM_REMOVE))
        n++;
    return n;
}

static void put_common(int result, DWORD status, chunk_log *log, unsigned posts)
{
    printf("\"result\":%d,\"status\":%lu,\"percent\":%ld,\"posts\":%u,\"chunks\":%u,\"bytes\":%llu,\"seen\":[", result,
           (unsigned long)status, (long)progress_read(), posts, log->chunks, log->bytes);
    for (unsigned i = 0; i < log->nseen; i++)
        printf(i ? ",%ld" : "%ld", log->seen[i]);
    printf("],\"lens\":[");
    for (unsigned i = 0; i < log->nseen; i++)
        printf(i ? ",%lu" : "%lu", (unsigned long)log->lens[i]);
    printf("]");
}

static void run_get_mem(const char *url, unsigned long long expected, const wchar_t *accept, chunk_log *log)
{
    mem_buf m = {NULL, 0, 0};
    mem_sink into(&m);
    log->inner = &into;
    DWORD status = 0;
    int result = http_get(url, log, expected, accept, &status);
    unsigned posts = drain_posts();
    printf("{\"cmd\":\"get\",");
    put_common(result, status, log, posts);
    char digest[k_sha256_text];
    printf(",\"data_null\":%d,\"terminated\":%d,\"sha256\":", m.data == NULL, m.data != NULL && m.data[m.len] == 0);
    if (sha256_of((const unsigned char *)m.data, m.data ? m.len : 0, digest))
        put_json_text(digest);
    else
        printf("null");
    printf("}\n");
    free(m.data);
}

static void run_get_file(const char *url, unsigned long long expected, const wchar_t *accept, chunk_log *log,
                         unsigned n)
{
    wchar_t dir[MAX_PATH];
    wchar_t path[MAX_PATH + 64], record[MAX_PATH + 64];
    GetTempPathW(MAX_PATH, dir);
    _snwprintf(path, MAX_PATH + 63, L"%lsprobe_http_%lu_%u.bin", dir, (unsigned long)GetCurrentProcessId(), n);
    path[MAX_PATH + 63] = 0;
    _snwprintf(record, MAX_PATH + 63, L"%ls.resume", path);
    record[MAX_PATH + 63] = 0;
    static setup_part part;
    memset(&part, 0, sizeof part);
    part.size = expected;
    snprintf(part.url, sizeof part.url, "%s", url);
    part_download target(&part, 0, 0, path, record);
    if (target.open() < 0) {
        printf("{\"cmd\":\"get\",\"error\":\"cannot prepare the file (error %lu)\"}\n", (unsigned long)GetLastError());
        return;
    }
    log->inner = &target;
    DWORD status = 0;
    int result = http_get(url, log, expected, accept, &status);
    unsigned posts = drain_posts();
    target.close();
    WIN32_FILE_ATTRIBUTE_DATA attrs;
    long long size = -1;
    if (GetFileAttributesExW(path, GetFileExInfoStandard, &attrs))
        size = (long long)(((unsigned long long)attrs.nFileSizeHigh << 32) | attrs.nFileSizeLow);
    char digest[k_sha256_text];
    int hashed = target.digest(digest);
    DeleteFileW(path);
    DeleteFileW(record);
    printf("{\"cmd\":\"get\",");
    put_common(result, status, log, posts);
    printf(",\"file_size\":%lld,\"sha256\":", size);
    if (hashed)
        put_json_text(digest);
    else
        printf("null");
    printf("}\n");
}

// Splits a line at TABs in place; gives the number of fields.
static int split_fields(char *line, char **f, int max)
{
    int n = 0;
    f[n++] = line;
    for (char *p = line; *p && n < max; p++)
        if (*p == '\t') {
            *p = 0;
            f[n++] = p + 1;
        }
    return n;
}

static void run_line(char *line, unsigned n)
{
    char *f[8];
    int nf = split_fields(line, f, 8);
    if (nf == 6 && strcmp(f[0], "get") == 0) {
        wchar_t accept[256];
        int has_accept = strcmp(f[4], "-") != 0;
        if (has_accept)
            utf8_to_wide(f[4], accept, 256);
        unsigned long long expected = _strtoui64(f[3], NULL, 10);
        progress(strtol(f[5], NULL, 10));
        drain_posts();
        static chunk_log log;
        log = chunk_log{};
        log.refuse_at = strcmp(f[2], "refuse2") == 0 ? 2 : 0;
        if (strcmp(f[2], "mem") == 0)
            run_get_mem(f[1], expected, has_accept ? accept : NULL, &log);
        else
            run_get_file(f[1], expected, has_accept ? accept : NULL, &log, n);
    } else if (nf == 2 && strcmp(f[0], "link") == 0) {
        char out[1024];
        memset(out, 0, sizeof out);
        DWORD status = 777;
        int result = api_link_for(f[1], out, &status);
        out[1023] = 0;
        printf("{\"cmd\":\"link\",\"result\":%d,\"status\":%lu,\"out\":", result, (unsigned long)status);
        put_json_text(out);
        printf("}\n");
    } else {
        printf("{\"cmd\":\"bad\",\"error\":\"unknown command or wrong field count\"}\n");
    }
    fflush(stdout);
}

// A crash ends the probe at once with the exception code as its exit code:
// Wine would otherwise start its debugger with a dialog that nobody closes.
static LONG WINAPI end_on_crash(EXCEPTION_POINTERS *info)
{
    fflush(stdout);
    ExitProcess(info->ExceptionRecord->ExceptionCode);
}

int main(void)
{
    SetUnhandledExceptionFilter(end_on_crash);
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 3) {
        fprintf(stderr, "usage: probe_http.exe BATCHFILE OUTFILE\n");
        return 2;
    }
    HANDLE f = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    FILE *out = _wfreopen(argv[2], L"wb", stdout);
    LocalFree(argv);
    if (f == INVALID_HANDLE_VALUE || !out) {
        fprintf(stderr, "probe_http: cannot open the batch or the output file (error %lu)\n",
                (unsigned long)GetLastError());
        return 2;
    }
    DWORD size = GetFileSize(f, NULL);
    char *text = (char *)malloc(size + 1);
    DWORD got = 0;
    if (!text || !ReadFile(f, text, size, &got, NULL) || got != size) {
        fprintf(stderr, "probe_http: cannot read the batch file\n");
        CloseHandle(f);
        return 2;
    }
    CloseHandle(f);
    text[size] = 0;

    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"ProbeHttpProgress";
    RegisterClassW(&wc);
    g_reports = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    if (!g_reports) {
        fprintf(stderr, "probe_http: no message window (error %lu)\n", (unsigned long)GetLastError());
        return 2;
    }
    report_window(g_reports);

    unsigned n = 0;
    for (char *line = text; line && *line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = 0;
        size_t len = strlen(line);
        if (len && line[len - 1] == '\r')
            line[len - 1] = 0;
        if (line[0])
            run_line(line, n++);
        line = next;
    }
    DestroyWindow(g_reports);
    free(text);
    return 0;
}
