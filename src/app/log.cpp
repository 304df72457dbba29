#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include "app/log.h"
#include "app/text.h"

static wchar_t g_log_path[k_path_chars];
// The home the log lies in ("" for the temporary folder): a run's first lines
// come before it has made a new home.
static wchar_t g_log_folder[k_path_chars];
static const unsigned long long k_log_max_bytes = 1ULL << 20;

void log_to(const wchar_t *folder)
{
    wchar_t temp[MAX_PATH + 1];
    if (!folder) {
        g_log_folder[0] = 0;
        DWORD n = GetTempPathW(ARRAYSIZE(temp), temp);
        if (n == 0 || n > MAX_PATH) {
            g_log_path[0] = 0;
            return;
        }
        // GetTempPath ends in a backslash.
        if (format_text(g_log_path, k_path_chars, L"%lsVelmorinBuilder-Setup.log", temp) < 0)
            g_log_path[0] = 0;
        return;
    }
    size_t len = wcslen(folder);
    const wchar_t *sep = len && folder[len - 1] == L'\\' ? L"" : L"\\";
    if (format_text(g_log_path, k_path_chars, L"%ls%lssetup.log", folder, sep) < 0)
        g_log_path[0] = 0;
    wcsncpy_s(g_log_folder, ARRAYSIZE(g_log_folder), folder, _TRUNCATE);
}

const wchar_t *log_path(void)
{
    return g_log_path;
}

static HANDLE open_log(void)
{
    const DWORD access = GENERIC_READ | FILE_APPEND_DATA;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(g_log_path, access, share, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    // A new home (its parent exists: the run makes it anyway) gets its
    // folder now, so that the log has the run's first lines.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && g_log_folder[0] &&
        CreateDirectoryW(g_log_folder, NULL))
        h = CreateFileW(g_log_path, access, share, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    return h;
}

// 1 when the open file is empty or begins like a line of this log
// ("2026-12-17T01:55:00.123Z "). A home chosen by hand may hold a setup.log of
// the user's own: the setup neither writes to it nor moves it.
static int ours(HANDLE h)
{
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
    char head[sizeof shape - 1];
    OVERLAPPED at = {};
    DWORD got = 0;
    if (!ReadFile(h, head, sizeof head, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF;
    if (got == 0)
        return 1;
    if (got < sizeof head)
        return 0;
    for (size_t i = 0; i < sizeof head; i++)
        if (shape[i] == 'd' ? !(head[i] >= '0' && head[i] <= '9') : head[i] != shape[i])
            return 0;
    return 1;
}

// 1 when the file does not exist or is this log's.
static int absent_or_ours(const wchar_t *path)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    int mine = ours(h);
    CloseHandle(h);
    return mine;
}

void log_line(const wchar_t *fmt, ...)
{
    if (!g_log_path[0])
        return;
    wchar_t text[2048];
    va_list args;
    va_start(args, fmt);
    format_cut(text, ARRAYSIZE(text), fmt, args);
    va_end(args);
    // One event, one line: what other programs wrote (tar's errors) may
    // hold line breaks of its own.
    for (wchar_t *p = text; *p; p++)
        if (*p == L'\r' || *p == L'\n')
            *p = L' ';
    SYSTEMTIME t;
    GetSystemTime(&t);
    wchar_t line[2200];
    int n = format_text(line, ARRAYSIZE(line), L"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %lu %ls\n", t.wYear, t.wMonth,
                        t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, GetCurrentProcessId(), text);
    if (n < 0)
        line[ARRAYSIZE(line) - 2] = L'\n';
    char utf8[6600];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, (int)sizeof utf8, NULL, NULL);
    if (bytes < 2)
        return;
    HANDLE h = open_log();
    if (h == INVALID_HANDLE_VALUE)
        return;
    if (!ours(h)) {
        CloseHandle(h);
        return;
    }
    LARGE_INTEGER size;
    if (GetFileSizeEx(h, &size) && (unsigned long long)size.QuadPart >= k_log_max_bytes) {
        // The older lines go to setup.log.1, whole: a supporter still has the
        // last megabyte or two, and the log never grows past that. A
        // setup.log.1 that is not this log's stays, and the line is dropped.
        CloseHandle(h);
        wchar_t older[k_path_chars];
        WIN32_FILE_ATTRIBUTE_DATA now;
        if (format_text(older, k_path_chars, L"%ls.1", g_log_path) < 0 || !absent_or_ours(older))
            return;
        // Another run may have moved it a moment ago: only a log still full
        // goes.
        if (GetFileAttributesExW(g_log_path, GetFileExInfoStandard, &now) &&
            ((unsigned long long)now.nFileSizeHigh << 32 | now.nFileSizeLow) >= k_log_max_bytes)
            MoveFileExW(g_log_path, older, MOVEFILE_REPLACE_EXISTING);
        h = open_log();
        if (h == INVALID_HANDLE_VALUE)
            return;
    }
    DWORD done;
    WriteFile(h, utf8, (DWORD)(bytes - 1), &done, NULL);
    CloseHandle(h);
}

void log_address(const char *url, wchar_t out[k_url_bytes])
{
    char cut[k_url_bytes];
    const char *scheme = strstr(url, "://");
    const char *host = scheme ? scheme + 3 : url;
    size_t head = (size_t)(host - url);
    // User information ends at the last '@' before the path.
    size_t authority = strcspn(host, "/?#");
    const char *at = NULL;
    for (const char *p = host; p < host + authority; p++)
        if (*p == '@')
            at = p;
    const char *rest = at ? at + 1 : host;
    size_t keep = strcspn(rest, "?#");
    snprintf(cut, sizeof cut, "%.*s%.*s", (int)head, url, (int)keep, rest);
    if (!utf8_to_wide(cut, out, k_url_bytes))
        wcscpy_s(out, k_url_bytes, L"(an address that is not UTF-8)");
}
