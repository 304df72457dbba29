/*
 * Scans a UTF-16 command line character by character for options and a folder; portable_option
 * shortens the line in place, while the other readers leave it unchanged.
 */
#include "app/cmdline_text.h"
#include <string.h>

static int blank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

static int starts(const char16_t *s, const char16_t *prefix, size_t *n)
{
    size_t i = 0;
    while (prefix[i] && s[i] == prefix[i])
        i++;
    *n = i;
    return prefix[i] == 0;
}

int portable_option(char16_t *cmdline)
{
    char16_t *p = cmdline;
    while (blank(*p))
        p++;
    // The end or a blank must follow, so "--portablex" does not count.
    size_t n = 0;
    if (!(starts(p, u"--portable", &n) && (p[n] == 0 || blank(p[n]))) &&
        !(starts(p, u"\"--portable\"", &n) && (p[n] == 0 || blank(p[n]))))
        return 0;
    char16_t *rest = p + n;
    while (blank(*rest))
        rest++;
    size_t len = 0;
    while (rest[len])
        len++;
    // The ranges may overlap, hence memmove; for "--portable --cli", n is 10, len 5, and six
    // characters move, terminator included.
    memmove(cmdline, rest, (len + 1) * sizeof(char16_t));
    return 1;
}

int first_word_is(const char16_t *cmdline, const char16_t *word)
{
    while (*cmdline == u' ')
        cmdline++;
    size_t n = 0;
    return starts(cmdline, word, &n) && (cmdline[n] == 0 || cmdline[n] == u' ');
}

void play_folder(const char16_t *after, char16_t folder[k_path_chars])
{
    while (*after == u' ')
        after++;
    char16_t end = u' ';
    if (*after == u'"') {
        after++;
        end = u'"';
    }
    // An unclosed quote runs to the line's end; a longer folder is cut, leaving room for the
    // terminator.
    int n = 0;
    while (after[n] && after[n] != end && n < (int)k_path_chars - 1) {
        folder[n] = after[n];
        n++;
    }
    folder[n] = 0;
}
