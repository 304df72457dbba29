// The shared pieces of the readers (text/parse.h): hex checksums, decimal
// numbers, lines.
#include "text/parse.h"
#include <string.h>

// Callers cast to unsigned: a negative char becomes a huge value and falls outside both ranges.
int hex_digit(unsigned c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// One body for narrow and wide text: file names come wide from Windows.
template <typename C> static int hex64_of(const C *p)
{
    for (int i = 0; i < 64; i++)
        if (!hex_digit((unsigned)p[i]))
            return 0;
    return 1;
}

template <typename C> static const C *take_hex64_of(const C *p, char out[k_sha256_text])
{
    if (!p || !hex64_of(p))
        return nullptr;
    // Every character is known to be 0-9 or a-f by now, so narrowing wide text loses nothing.
    for (int i = 0; i < 64; i++)
        out[i] = (char)p[i];
    out[64] = 0;
    return p + 64;
}

int hex64_at(const char *p)
{
    return hex64_of(p);
}

int hex64_at(const wchar_t *p)
{
    return hex64_of(p);
}

const char *take_hex64(const char *p, char out[k_sha256_text])
{
    return take_hex64_of(p, out);
}

const wchar_t *take_hex64(const wchar_t *p, char out[k_sha256_text])
{
    return take_hex64_of(p, out);
}

static int digit(char c)
{
    return c >= '0' && c <= '9';
}

const char *read_decimal(const char *p, const char *end, unsigned long long *value, int rules)
{
    if (!p || p == end || !digit(*p))
        return nullptr;
    // A zero is refused only when another digit follows: "0" passes, "07" does not.
    if ((rules & decimal_canonical) && *p == '0' && p + 1 < end && digit(p[1]))
        return nullptr;
    unsigned long long v = 0;
    for (; p < end && digit(*p); p++) {
        unsigned d = (unsigned)(*p - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
        // of 5 gives exactly 2^64 - 1, while 6 lowers the limit by one and is refused.
        if (v > (~0ull - d) / 10)
            return nullptr;
        v = v * 10 + d;
    }
    *value = v;
    return p;
}

const char *read_digits(const char *p, int n, int *value)
{
    if (!p)
        return nullptr;
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!digit(p[i]))
            return nullptr;
        v = v * 10 + (p[i] - '0');
    }
    *value = v;
    return p + n;
}

const char *scan_decimal(const char *p, unsigned long long *value)
{
    if (!p)
        return nullptr;
    // There is no end pointer: the text needs a byte that stops the scan, such as a line feed or a
    // NUL.
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f')
        p++;
    int minus = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (!digit(*p))
        return nullptr;
    unsigned long long v = 0;
    int past = 0;
    for (; digit(*p); p++) {
        unsigned d = (unsigned)(*p - '0');
        // The loop goes on after an overflow so that the returned position lies past the whole
        // number. The flag then overrides v and the minus sign; without it, "-1" gives 2^64 - 1.
        if (v > (~0ull - d) / 10)
            past = 1;
        else
            v = v * 10 + d;
    }
    *value = past ? ~0ull : minus ? 0 - v : v;
    return p;
}

int take_line(const char **at, const char *end, const char **line, size_t *n)
{
    const char *start = *at;
    // An empty line is taken with length 0, and a CR before the feed stays in the line, so callers
    // must refuse either where it is not allowed.
    const char *feed = (const char *)memchr(start, '\n', (size_t)(end - start));
    if (!feed)
        return 0;
    *line = start;
    *n = (size_t)(feed - start);
    *at = feed + 1;
    return 1;
}
