// Text helpers for every part of the program: bounded formatting and the
// strict UTF-8 conversion. Pure functions; any thread.
#pragma once
#include <stdarg.h>
#include <wchar.h>

// Format into cap characters: the length, or -1 when the text was cut (the
// buffer then holds the cut text, terminated).
int format_cut(wchar_t *buf, int cap, const wchar_t *fmt, va_list args);
int format_text(wchar_t *buf, int cap, const wchar_t *fmt, ...);
// UTF-8 text into cap wide characters: 1, or 0 (out then "") when it is not
// valid UTF-8 or does not fit whole.
int utf8_to_wide(const char *text, wchar_t *out, int cap);
