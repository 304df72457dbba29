// Release server addresses and the release API's answers, as text
// (text/release_text.h).
#include "text/release_text.h"
#include <stdio.h>
#include <string.h>
#include "text/parse.h"

int dev_build_tag(const char *tag)
{
    size_t len = strlen(tag);
    if (len >= 7 && strcmp(tag + len - 6, "-dirty") == 0)
        len -= 6;
    // From the end: hex digits, "g", "-", digits, "-".
    size_t i = len;
    while (i > 0 && hex_digit((unsigned char)tag[i - 1]))
        i--;
    if (i == len || i < 2 || tag[i - 1] != 'g' || tag[i - 2] != '-')
        return 0;
    i -= 2;
    size_t digits_end = i;
    while (i > 0 && tag[i - 1] >= '0' && tag[i - 1] <= '9')
        i--;
    return i < digits_end && i > 0 && tag[i - 1] == '-';
}

int list_url_for_tag(const char *origin, const char *tag, char out[k_url_bytes])
{
    return snprintf(out, k_url_bytes, "%s/" RELEASE_PROJECT "/releases/download/%s/" RELEASE_LIST_NAME, origin, tag);
}

static int starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// 1 when s begins with the origin and a slash.
static int on_origin(const char *s, const char *origin)
{
    size_t n = strlen(origin);
    return strncmp(s, origin, n) == 0 && s[n] == '/';
}

int release_link_split(const char *link, const char *origin, char repo[256], char tag[256], int *latest,
                       char file[k_path_chars])
{
    if (!on_origin(link, origin))
        return 0;
    const char *path = link + strlen(origin) + 1;
    const char *first = strchr(path, '/');
    const char *second = first ? strchr(first + 1, '/') : NULL;
    if (!second || (size_t)(second - path) > 255)
        return 0;
    const char *name;
    if (starts_with(second, "/releases/latest/download/")) {
        *latest = 1;
        tag[0] = 0;
        name = second + strlen("/releases/latest/download/");
    } else if (starts_with(second, "/releases/download/")) {
        *latest = 0;
        const char *t = second + strlen("/releases/download/");
        const char *end = strchr(t, '/');
        if (!end || (size_t)(end - t) > 255)
            return 0;
        memcpy(tag, t, (size_t)(end - t));
        tag[end - t] = 0;
        name = end + 1;
    } else {
        return 0;
    }
    size_t name_len = strlen(name);
    if (name_len < 1 || name_len >= k_path_chars || strpbrk(name, "/?#"))
        return 0;
    memcpy(repo, path, (size_t)(second - path));
    repo[second - path] = 0;
    memcpy(file, name, name_len + 1);
    return 1;
}

int api_address(const char *origin, const char *repo, const char *tag, char out[k_url_bytes])
{
    if (tag)
        return snprintf(out, k_url_bytes, "%s/api/v1/repos/%s/releases/tags/%s", origin, repo, tag);
    return snprintf(out, k_url_bytes, "%s/api/v1/repos/%s/releases/latest", origin, repo);
}

static int ws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Behind a key: whitespace, a colon, whitespace and the opening quote of a
// string with at least one byte after it. Gives the position after the quote,
// or 0 when the text says something else.
static size_t string_start(const char *b, size_t len, size_t i)
{
    while (i < len && ws(b[i]))
        i++;
    if (i >= len || b[i] != ':')
        return 0;
    i++;
    while (i < len && ws(b[i]))
        i++;
    if (i >= len || b[i] != '"' || i + 1 >= len)
        return 0;
    return i + 1;
}

// Reads a string value up to its unescaped closing quote. A backslash is
// dropped and the next byte taken as it is. Stores at most cap - 1 bytes and a
// terminator, and their count in *stored when stored is not NULL (a raw 0 byte
// in the value is stored like any other, so the count can pass the terminator
// that strlen finds); gives the position after the closing quote, or 0 when
// the body ends first.
static size_t string_value(const char *b, size_t len, size_t i, char *out, size_t cap, size_t *stored)
{
    size_t n = 0;
    while (i < len) {
        char c = b[i++];
        if (c == '"') {
            out[n] = 0;
            if (stored)
                *stored = n;
            return i;
        }
        if (c == '\\') {
            if (i >= len)
                break;
            c = b[i++];
        }
        if (n + 1 < cap)
            out[n++] = c;
    }
    out[n] = 0;
    if (stored)
        *stored = n;
    return 0;
}

static const char *find_in(const char *b, size_t len, size_t from, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = from; i + n <= len; i++)
        if (memcmp(b + i, needle, n) == 0)
            return b + i;
    return NULL;
}

int api_answer_asset(const char *body, size_t len, const char *file, const char *origin, char out[k_url_bytes])
{
    static const char name_key[] = "\"name\"";
    static const char url_key[] = "\"browser_download_url\"";
    out[0] = 0;
    size_t from = 0;
    for (;;) {
        const char *hit = find_in(body, len, from, name_key);
        if (!hit)
            return 0;
        size_t at = (size_t)(hit - body);
        from = at + 6;
        size_t v = string_start(body, len, at + 6);
        char value[600];
        size_t value_len = 0;
        // The stored length counts as well as the bytes: a name such as
        // "f<NUL>x" must not pass for the file f, as strcmp would have it.
        if (!v || !string_value(body, len, v, value, sizeof value, &value_len) || value_len != strlen(file) ||
            memcmp(value, file, value_len) != 0)
            continue;
        // This object decides: its address must come before its closing brace.
        const char *brace = find_in(body, len, at, "}");
        const char *url = find_in(body, len, at, url_key);
        if (!url || !brace || url > brace)
            return 0;
        size_t u = (size_t)(url - body) + strlen(url_key);
        if (u >= len)
            return 0;
        u = string_start(body, len, u);
        // One byte more than the caller's buffer holds: a download address
        // over 1023 bytes is refused, not cut, since a cut one names another
        // file (a setup list's part address is refused alike).
        char address[k_url_bytes + 1];
        if (!u || !string_value(body, len, u, address, sizeof address, NULL) || strlen(address) >= k_url_bytes)
            return 0;
        memcpy(out, address, strlen(address) + 1);
        return on_origin(out, origin);
    }
}
