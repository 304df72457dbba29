// The support log's writer (log.h): the mark, the size cap, the fall-back
// to the temporary folder, and the lock that keeps lines whole.
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include "base/log.h"
#include "base/own_file.h"
#include "base/text.h"

// The file's first line: the mark that makes it the setup's. A file without
// it (the user's own notes, an older setup's log) is never written to, moved
// or replaced.
static const char k_log_mark[] = "VelmorinBuilder-Setup support log (each line: UTC time, process id, event)\n";
static const DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
static const unsigned long long k_log_max_bytes = 1ULL << 20;

// One writer at a time in this process; other processes append whole lines
// of their own.
static SRWLOCK g_log_lock = SRWLOCK_INIT;
static wchar_t g_log_path[k_path_chars];
// The home the log lies in ("" for the temporary folder): a run's first lines
// come before it has made a new home.
static wchar_t g_log_folder[k_path_chars];
// The temporary folder's log: where lines go when the home's file is not the
// setup's.
static wchar_t g_temp_log[k_path_chars];
// The file the last line went to ("" while none was written).
static wchar_t g_written[k_path_chars];
// The home's file was found not to be the setup's: not looked at again.
static int g_home_refused;

void log_to(const wchar_t *folder, const wchar_t *name)
{
    wchar_t temp[MAX_PATH + 1];
    AcquireSRWLockExclusive(&g_log_lock);
    g_temp_log[0] = 0;
    DWORD n = GetTempPathW(ARRAYSIZE(temp), temp);
    // GetTempPath ends in a backslash.
    if (n != 0 && n <= MAX_PATH &&
        format_text(g_temp_log, k_path_chars, L"%lsVelmorinBuilder-Setup.log", temp) < 0)
        g_temp_log[0] = 0;
    g_home_refused = 0;
    g_log_folder[0] = 0;
    g_log_path[0] = 0;
    if (!folder) {
        wcscpy_s(g_log_path, ARRAYSIZE(g_log_path), g_temp_log);
    } else {
        size_t len = wcslen(folder);
        const wchar_t *sep = len && folder[len - 1] == L'\\' ? L"" : L"\\";
        if (format_text(g_log_path, k_path_chars, L"%ls%ls%ls", folder, sep, name) < 0)
            g_log_path[0] = 0;
        wcsncpy_s(g_log_folder, ARRAYSIZE(g_log_folder), folder, _TRUNCATE);
    }
    ReleaseSRWLockExclusive(&g_log_lock);
}

int log_written(wchar_t out[k_path_chars])
{
    AcquireSRWLockShared(&g_log_lock);
    wcscpy_s(out, k_path_chars, g_written);
    ReleaseSRWLockShared(&g_log_lock);
    return out[0] != 0;
}

// 1 when the open file begins with the mark; -1 when it holds less than the
// mark and all of it is the mark's beginning (an empty file too): another run
// may have made it a moment ago and be writing the mark; 0 otherwise.
static int marked(HANDLE h)
{
    char head[sizeof k_log_mark - 1];
    OVERLAPPED at = {};
    DWORD got = 0;
    if (!ReadFile(h, head, sizeof head, &got, &at) && GetLastError() != ERROR_HANDLE_EOF)
        return 0;
    if (memcmp(head, k_log_mark, got) != 0)
        return 0;
    return got == sizeof head ? 1 : -1;
}

enum log_open { log_opened, log_not_ours, log_failed };

// Opens path to append when it is the setup's (a plain file with one name
// that begins with the mark), or makes it new with the mark when nothing has
// the name.
static HANDLE open_marked(const wchar_t *path, int make_folder, log_open *how)
{
    const DWORD access = GENERIC_READ | FILE_APPEND_DATA;
    *how = log_failed;
    for (int round = 0; round < 4; round++) {
        int not_plain;
        HANDLE h = open_own(path, access, k_share_all, 0, &not_plain);
        if (h != INVALID_HANDLE_VALUE) {
            int mine = marked(h);
            if (mine == 1) {
                *how = log_opened;
                return h;
            }
            CloseHandle(h);
            if (mine == 0)
                break;
            Sleep(10);
            continue;
        }
        if (not_plain)
            break;
        DWORD error = GetLastError();
        // A new home (its parent exists: the run makes it anyway) gets its
        // folder now, so that the log has the run's first lines.
        if (error == ERROR_PATH_NOT_FOUND && make_folder && g_log_folder[0])
            CreateDirectoryW(g_log_folder, NULL);
        else if (error != ERROR_FILE_NOT_FOUND)
            return INVALID_HANDLE_VALUE;
        h = CreateFileW(path, access, k_share_all, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            // Another run made it first: its mark is taken as above.
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return INVALID_HANDLE_VALUE;
        }
        DWORD done = 0;
        if (WriteFile(h, k_log_mark, sizeof k_log_mark - 1, &done, NULL) && done == sizeof k_log_mark - 1) {
            *how = log_opened;
            return h;
        }
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    *how = log_not_ours;
    return INVALID_HANDLE_VALUE;
}

// 1 when nothing has the name or the file there is the setup's log.
static int absent_or_marked(const wchar_t *path)
{
    int not_plain;
    HANDLE h = open_own(path, GENERIC_READ, k_share_all, 0, &not_plain);
    if (h == INVALID_HANDLE_VALUE)
        return !not_plain && GetLastError() == ERROR_FILE_NOT_FOUND;
    int mine = marked(h) == 1;
    CloseHandle(h);
    return mine;
}

static unsigned long long size_of(HANDLE h)
{
    LARGE_INTEGER size;
    return GetFileSizeEx(h, &size) ? (unsigned long long)size.QuadPart : 0;
}

// A full log: the older lines go to path.1, whole, when that is absent or the
// setup's, so a supporter still has the last megabyte or two and the log never
// grows past that; when path.1 is not the setup's, the log starts anew
// instead (it is the setup's), so that lines are never dropped for good.
static void rotate(const wchar_t *path)
{
    wchar_t older[k_path_chars];
    if (format_text(older, k_path_chars, L"%ls.1", path) < 0)
        return;
    if (absent_or_marked(older)) {
        MoveFileExW(path, older, MOVEFILE_REPLACE_EXISTING);
        return;
    }
    int not_plain;
    HANDLE h = open_own(path, GENERIC_READ | GENERIC_WRITE, k_share_all, 0, &not_plain);
    if (h == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER zero = {};
    DWORD done;
    // Another run may have started it anew a moment ago: only a log still
    // full is cut.
    if (marked(h) == 1 && size_of(h) >= k_log_max_bytes && SetFilePointerEx(h, zero, NULL, FILE_BEGIN) &&
        SetEndOfFile(h))
        WriteFile(h, k_log_mark, sizeof k_log_mark - 1, &done, NULL);
    CloseHandle(h);
}

// Appends the line to path when it is the setup's log: 1 when written, 0
// when not, -1 when the file there is not the setup's.
static int append_to(const wchar_t *path, int make_folder, const char *utf8, DWORD len)
{
    log_open how;
    HANDLE h = open_marked(path, make_folder, &how);
    if (h == INVALID_HANDLE_VALUE)
        return how == log_not_ours ? -1 : 0;
    if (size_of(h) >= k_log_max_bytes) {
        CloseHandle(h);
        rotate(path);
        h = open_marked(path, make_folder, &how);
        if (h == INVALID_HANDLE_VALUE)
            return how == log_not_ours ? -1 : 0;
    }
    DWORD done = 0;
    int ok = WriteFile(h, utf8, len, &done, NULL) && done == len;
    CloseHandle(h);
    if (ok)
        wcscpy_s(g_written, ARRAYSIZE(g_written), path);
    return ok;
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
    AcquireSRWLockExclusive(&g_log_lock);
    int home = g_log_folder[0] != 0;
    int went = 0;
    if (!home || !g_home_refused) {
        went = append_to(g_log_path, home, utf8, (DWORD)(bytes - 1));
        if (went < 0 && home)
            g_home_refused = 1;
    }
    // A home's setup.log that is not the setup's (the user's own, or an
    // older setup's without the mark) stays as it is: the lines go to the
    // temporary folder's log, under the same rules.
    if (home && g_home_refused && g_temp_log[0])
        append_to(g_temp_log, 0, utf8, (DWORD)(bytes - 1));
    ReleaseSRWLockExclusive(&g_log_lock);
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
