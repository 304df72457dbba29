// The small pieces every reader of outside input is made of: a SHA-256 in
// hex, a decimal number, a line. Each reader takes them from here, so one
// rule has one spelling. Any thread; pure functions of their arguments. A
// function that takes a position passes a null one on (a step before it
// failed), so a reader can chain steps and test once at the end.
#pragma once
#include <stddef.h>
#include "base/sizes.h"

// 1 when c is a lower-case hex digit. The setup writes every checksum in
// lower case and names its files so, and it takes no other spelling: an
// upper-case digit makes a text that is not one of its checksums.
int hex_digit(unsigned c);

// 1 when the 64 characters at p are lower-case hex digits. A string may be
// shorter: its NUL is no digit and ends the look.
int hex64_at(const char *p);
int hex64_at(const wchar_t *p);

// The 64 lower-case hex digits at p copied into out with a NUL: the text
// after them; or null, out untouched.
const char *take_hex64(const char *p, char out[k_sha256_text]);
const wchar_t *take_hex64(const wchar_t *p, char out[k_sha256_text]);

// How read_decimal takes a number: any run of digits, or one without leading
// zeros (a single "0" is one), so that a text has one spelling per number.
enum { decimal_any = 0, decimal_canonical = 1 };

// The decimal digits at p (no further than end) in *value: the text after
// them; or null when there is no digit, the number passes 2^64 - 1, or
// (decimal_canonical) it has a leading zero. No sign, no blanks.
const char *read_decimal(const char *p, const char *end, unsigned long long *value, int rules);

// Exactly n decimal digits at p (n at most 9: the value fits an int), for
// the fixed fields of dates: the text after them; or null, *value untouched.
const char *read_digits(const char *p, int n, int *value);

// The number at p as scanf's %llu reads it (strtoull's rule): blanks first
// (' ', '\t', '\v', '\f'; lines hold no others), one optional sign, then
// digits; '-' negates modulo 2^64 and a number past 2^64 - 1 is 2^64 - 1.
// The text after the digits, or null when there is no digit. For the part
// lines of the setup list, which have always been read so.
const char *scan_decimal(const char *p, unsigned long long *value);

// The line at *at (before end), which a line feed must end: its first
// character in *line and its length without the feed in *n, and *at moved
// past the feed: 1; 0 when no feed ends it (then nothing is moved).
int take_line(const char **at, const char *end, const char **line, size_t *n);
