// Path joining, small whole-file reads, folder making and the wait for a
// file that another program holds (files.h).
#include <string.h>
#include <wchar.h>
#include "base/files.h"
#include "base/text.h"

int path_join(wchar_t *dst, size_t cap, const wchar_t *a, const wchar_t *b)
{
    size_t la = wcslen(a), lb = wcslen(b);
    // The 2 counts the separator and the terminator: "ab" and "cd" need cap 6. On 0, dst is
    // untouched.
    if (la + lb + 2 > cap)
        return 0;
    memcpy(dst, a, la * sizeof(wchar_t));
    dst[la] = L'\\';
    memcpy(dst + la + 1, b, (lb + 1) * sizeof(wchar_t));
    return 1;
}

int read_small_file(const wchar_t *file, unsigned char *buf, size_t cap, size_t *count)
{
    HANDLE h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? 0 : -1;
    }
    size_t got = 0;
    // One read may give less than asked, so only 0 bytes means the end. A file longer than cap is
    // cut there and still gives 1.
    while (got < cap) {
        DWORD want = (DWORD)(cap - got > 0x10000 ? 0x10000 : cap - got);
        DWORD n = 0;
        if (!ReadFile(h, buf + got, want, &n, NULL)) {
            CloseHandle(h);
            return -1;
        }
        if (n == 0)
            break;
        got += n;
    }
    CloseHandle(h);
    *count = got;
    return 1;
}

// A home at a drive root ("D:\") ends in its separator, so "%ls\versions"
// gives "D:\\versions". Win32 calls read the doubled separator as one, but the
// extended-length form (\\?\) that deletion uses does not: every path is
// formed with single separators, but for the two that open a UNC path.
static int single_separators(wchar_t *buf, int n)
{
    // The first two characters stay as they are. out never passes in, so no unread character is
    // overwritten: "D:\\versions" shrinks from 12 to 11.
    int out = 2;
    if (n <= 2)
        return n;
    for (int in = 2; in < n; in++)
        if (!(buf[in] == L'\\' && buf[out - 1] == L'\\'))
            buf[out++] = buf[in];
    buf[out] = 0;
    return out;
}

int home_vpath(wchar_t buf[k_path_chars], const wchar_t *fmt, va_list args)
{
    int n = format_cut(buf, k_path_chars, fmt, args);
    return n < 0 ? n : single_separators(buf, n);
}

int home_path(wchar_t buf[k_path_chars], const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = home_vpath(buf, fmt, args);
    va_end(args);
    return n;
}

void backslashes(wchar_t *path)
{
    for (; *path; path++)
        if (*path == L'/')
            *path = L'\\';
}

int cut_last_piece(wchar_t *path)
{
    wchar_t *last = wcsrchr(path, L'\\');
    if (!last)
        return 0;
    *last = 0;
    return 1;
}

void mkdirs(const wchar_t *path)
{
    wchar_t copy[k_path_chars];
    wcsncpy_s(copy, ARRAYSIZE(copy), path, _TRUNCATE);
    // Index 3 lies past a drive root: "C:\a\b" makes "C:\a" here and "C:\a\b" in the last call. A
    // folder that already exists just fails its call.
    for (size_t i = 3; copy[i]; i++) {
        if (copy[i] != L'\\')
            continue;
        copy[i] = 0;
        CreateDirectoryW(copy, NULL);
        copy[i] = L'\\';
    }
    CreateDirectoryW(copy, NULL);
}
