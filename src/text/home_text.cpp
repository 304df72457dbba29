// The checks of the home's small files: the portable marker and the game's
// pointer file (text/home_text.h).
#include "text/home_text.h"
#include <string.h>

static int line_end(unsigned char c)
{
    return c == '\r' || c == '\n';
}

int marker_bytes_ok(const unsigned char *b, size_t n)
{
    // The marker text is 33 bytes, so 35 leaves room for two line-end bytes. This runs before the
    // trimming below, so a third line end is refused here.
    if (n < 1 || n > 35)
        return -1;
    while (n > 0 && line_end(b[n - 1]))
        n--;
    if (n != 33 || memcmp(b, VB_MARKER_TEXT, 33) != 0)
        return -1;
    return 1;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Gives the number of bytes of the sequence at b and its code point, or 0.
static size_t utf8_next(const unsigned char *b, size_t n, unsigned long *cp)
{
    unsigned char c = b[0];
    size_t len;
    unsigned long v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((b[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (b[i] & 0x3F);
    }
    // Overlong forms of three or four bytes show as a value below min: E0 80 80 decodes to 0,
    // under 0x800. F4 90 80 80 decodes to 0x110000 and is too high.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

int pointer_bytes_path(const unsigned char *b, size_t n, char16_t out[k_path_chars])
{
    // out holds a whole path only when the result is 1: a refusal part-way leaves the characters
    // stored so far, without a terminator.
    out[0] = 0;
    if (n < 1 || n > k_pointer_bytes)
        return 0;
    while (n > 0 && line_end(b[n - 1]))
        n--;
    if (n == 0)
        return 0;
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        unsigned long cp;
        size_t len = utf8_next(b + i, n - i, &cp);
        if (len == 0)
            return 0;
        i += len;
        // Trailing line ends are already gone, so one found here means a second line. Refusing the
        // colon keeps out drive prefixes such as "C:".
        if (cp == 0 || cp == '\r' || cp == '\n' || cp == ':')
            return 0;
        if (w == 0 && (cp == '\\' || cp == '/'))
            return 0;
        if (cp >= 0x10000) {
            if (w + 2 > k_path_chars - 1)
                return 0;
            cp -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give D83D and its low ten,
            // 0x200, give DE00.
            out[w++] = (char16_t)(0xD800 + (cp >> 10));
            out[w++] = (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            if (w + 1 > k_path_chars - 1)
                return 0;
            out[w++] = (char16_t)cp;
        }
    }
    out[w] = 0;
    return 1;
}

int version_bytes_builder_local(const unsigned char *b, size_t n)
{
    static const char key[] = "builder_local=1";
    if (n > k_version_bytes)
        n = k_version_bytes;
    const unsigned char *nul = (const unsigned char *)memchr(b, 0, n);
    if (nul)
        n = (size_t)(nul - b);
    size_t start = 0;
    while (start < n) {
        size_t after = start + 15;
        // The byte after the key must end the line or the text, so "builder_local=10" does not
        // match, while a CRLF line or an unended last line does.
        if (after <= n && memcmp(b + start, key, 15) == 0 && (after == n || line_end(b[after])))
            return 1;
        const unsigned char *lf = (const unsigned char *)memchr(b + start, '\n', n - start);
        if (!lf)
            break;
        start = (size_t)(lf - b) + 1;
    }
    return 0;
}

int text_is_drive_root(const char16_t *p)
{
    return p[0] && p[1] == u':' && p[2] && !p[3];
}

int text_is_share_root(const char16_t *p)
{
    if (p[0] != u'\\' || p[1] != u'\\')
        return 0;
    int seps = 0;
    for (const char16_t *q = p + 2; *q; q++)
        if (*q == u'\\')
            seps++;
    // After the two leading backslashes "\\srv\share" has one more; "\\srv" has none and
    // "\\srv\share\dir" has two, so both give 0.
    return seps == 1;
}
