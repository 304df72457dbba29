// The readers of the command line (text/cmdline_text.h).
#include "text/cmdline_text.h"
#include <string.h>

static int blank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

// *n is the number of characters that matched, on failure too. The end of s stops the loop as a
// mismatch, so s is not read past its terminator.
static int starts(const char16_t *s, const char16_t *prefix, size_t *n)
{
    size_t i = 0;
    while (prefix[i] && s[i] == prefix[i])
        i++;
    *n = i;
    return prefix[i] == 0;
}

// Edits the line in place: "--portable --cli" becomes "--cli". When the option is not there the
// line stays as it was, its leading blanks included.
int portable_option(char16_t *cmdline)
{
    char16_t *p = cmdline;
    while (blank(*p))
        p++;
    size_t n = 0;
    // The character after the match must be a blank or the end, so "--portablex" is not taken. n
    // is 10 for the plain form and 12 for the quoted one.
    if (!(starts(p, u"--portable", &n) && (p[n] == 0 || blank(p[n]))) &&
        !(starts(p, u"\"--portable\"", &n) && (p[n] == 0 || blank(p[n]))))
        return 0;
    char16_t *rest = p + n;
    while (blank(*rest))
        rest++;
    size_t len = 0;
    while (rest[len])
        len++;
    // The two ranges can overlap, so memmove and not memcpy; len + 1 moves the terminator along.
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
    int n = 0;
    while (after[n] && after[n] != end && n < (int)k_path_chars - 1) {
        folder[n] = after[n];
        n++;
    }
    folder[n] = 0;
}

// The first place of word in line, or NULL.
static const char16_t *find(const char16_t *line, const char16_t *word)
{
    for (const char16_t *s = line; *s; s++) {
        size_t n = 0;
        if (starts(s, word, &n))
            return s;
    }
    return NULL;
}

void read_options(const char16_t *line, setup_options *out)
{
    memset(out, 0, sizeof *out);
    size_t len = 0;
    while (line[len] && len < k_cmdline_chars - 1)
        len++;
    memcpy(out->args, line, len * sizeof(char16_t));
    out->args[len] = 0;
    // Must come before the first_word_is calls: it removes the leading option, so that "--play" or
    // "--cli" behind it becomes the first word.
    out->portable = portable_option(out->args);
    out->play = first_word_is(out->args, u"--play");
    out->headless = first_word_is(out->args, u"--cli");
    out->launch = find(out->args, u"--launch") != NULL;
    out->dashes = find(out->args, u"--") != NULL;
    wanted_tag(out->args, out->tag);
    // Copied after "--portable" is gone, so the builder's arguments lack it. Below, only this copy
    // loses "--repair"; args keeps it.
    memcpy(out->builder_args, out->args, sizeof out->args);
    const char16_t *repair = find(out->args, u"--repair");
    if (repair) {
        out->repair = 1;
        size_t at = (size_t)(repair - out->args);
        size_t rest = 0;
        while (out->args[at + 8 + rest])
            rest++;
        // 8 is the length of "--repair": "--repair --tag x" leaves " --tag x", moved with its
        // terminator.
        memmove(out->builder_args + at, out->args + at + 8, (rest + 1) * sizeof(char16_t));
    }
}

// Takes the character unnarrowed: U+0141 cut to a char would be 0x41, an "A", and pass.
static int tag_char(unsigned c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

int tag_option(const char16_t *cmdline, char out[k_tag_bytes])
{
    static const char16_t key[] = u"--tag ";
    out[0] = 0;
    const char16_t *p = NULL;
    for (const char16_t *s = cmdline; *s; s++) {
        size_t i = 0;
        while (key[i] && s[i] == key[i])
            i++;
        if (!key[i]) {
            p = s + 6;
            break;
        }
    }
    if (!p)
        return -1;
    while (*p == u' ' || *p == u'"')
        p++;
    size_t n = 0;
    while (n < k_tag_bytes - 1 && p[n] && p[n] != u' ' && p[n] != u'"') {
        if (!tag_char(p[n])) {
            // Valid characters may already have been copied, so a refused tag is emptied and not
            // left half read.
            out[0] = 0;
            return 0;
        }
        out[n] = (char)p[n];
        n++;
    }
    out[n] = 0;
    return 1;
}

void wanted_tag(const char16_t *cmdline, char out[k_tag_bytes])
{
    // Merges "no option" and "malformed" into ""; a caller that must tell them apart needs
    // tag_option itself.
    if (tag_option(cmdline, out) != 1)
        out[0] = 0;
}
