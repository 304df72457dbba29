// A tiny JSON writer shared by the test tools. The tests read everything these
// tools report from Python, so wide text goes out as ASCII JSON with \u escapes
// of the raw UTF-16 units: nothing is lost to a code page, and a lone
// surrogate still reaches the test as it was.
#pragma once
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

struct json_buf {
    char *p;
    size_t len;
    size_t cap;
};

static inline void json_raw(json_buf *b, const char *s, size_t n)
{
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 4096;
        while (b->len + n + 1 > cap)
            cap *= 2;
        char *np = (char *)realloc(b->p, cap);
        if (!np)
            ExitProcess(250);
        b->p = np;
        b->cap = cap;
    }
    memcpy(b->p + b->len, s, n);
    b->len += n;
    b->p[b->len] = 0;
}

static inline void json_lit(json_buf *b, const char *s)
{
    json_raw(b, s, strlen(s));
}

static inline void json_fmt(json_buf *b, const char *fmt, ...)
{
    char tmp[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, args);
    va_end(args);
    if (n < 0)
        n = 0;
    if (n > (int)sizeof tmp - 1)
        n = (int)sizeof tmp - 1;
    json_raw(b, tmp, (size_t)n);
}

// A wide string of n units (it may hold NULs) as a JSON string.
static inline void json_wstr_n(json_buf *b, const wchar_t *s, size_t n)
{
    json_lit(b, "\"");
    for (size_t i = 0; i < n; i++) {
        unsigned c = (unsigned)s[i];
        if (c == '"')
            json_lit(b, "\\\"");
        else if (c == '\\')
            json_lit(b, "\\\\");
        else if (c >= 0x20 && c < 0x7f) {
            char ch = (char)c;
            json_raw(b, &ch, 1);
        } else
            json_fmt(b, "\\u%04x", c);
    }
    json_lit(b, "\"");
}

static inline void json_wstr(json_buf *b, const wchar_t *s)
{
    if (!s)
        json_lit(b, "null");
    else
        json_wstr_n(b, s, wcslen(s));
}

static inline void json_key(json_buf *b, const char *key)
{
    json_fmt(b, "\"%s\":", key);
}

// Writes the buffer to a handle in one call, so that a reader never sees half
// a record line.
static inline void json_write(json_buf *b, HANDLE h)
{
    DWORD done = 0;
    if (h && h != INVALID_HANDLE_VALUE)
        WriteFile(h, b->p, (DWORD)b->len, &done, NULL);
}
