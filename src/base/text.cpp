// Bounded formatting and strict UTF-8/UTF-16 conversion (text.h), through
// the Windows functions; the pure text readers are in src/text.
#include <stdio.h>
#include <windows.h>
#include "base/text.h"

int format_cut(wchar_t *buf, int cap, const wchar_t *fmt, va_list args)
{
    // _vsnwprintf stores at most cap - 1 characters and gives -1 when the text
    // was longer; either way the buffer is terminated here.
    int n = _vsnwprintf(buf, (size_t)(cap - 1), fmt, args);
    if (n < 0 || n > cap - 1) {
        buf[cap - 1] = 0;
        return -1;
    }
    buf[n] = 0;
    return n;
}

int format_text(wchar_t *buf, int cap, const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = format_cut(buf, cap, fmt, args);
    va_end(args);
    return n;
}

int utf8_to_wide(const char *text, wchar_t *out, int cap)
{
    // Without the flag, invalid bytes would turn into replacement characters
    // and a cut text would pass for a whole one.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, cap) > 0)
        return 1;
    if (cap > 0)
        out[0] = 0;
    return 0;
}
