// The readers of a download's validators, ranges and resume record
// (text/resume_text.h).
#include "text/resume_text.h"
#include <stdio.h>
#include <string.h>
#include "text/parse.h"

static int printable(char c)
{
    return c >= 0x20 && c <= 0x7e;
}

int validator_ok(const char *text)
{
    size_t n = strlen(text);
    if (n == 0 || n >= k_validator_bytes || strncmp(text, "W/", 2) == 0)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (!printable(text[i]))
            return 0;
    return 1;
}

void choose_validator(const char *etag, const char *last_modified, char out[k_validator_bytes])
{
    out[0] = 0;
    const char *pick = etag && validator_ok(etag) ? etag : last_modified && validator_ok(last_modified) ? last_modified : NULL;
    if (pick)
        snprintf(out, k_validator_bytes, "%s", pick);
}

// Decimal digits into *value: the text after them, or NULL when there are
// none or the number passes 2^64 - 1. Leading zeros are taken.
static const char *number(const char *p, unsigned long long *value)
{
    return read_decimal(p, p + strlen(p), value, decimal_any);
}

int content_range_read(const char *text, unsigned long long *first, unsigned long long *last,
                       unsigned long long *total)
{
    if (strncmp(text, "bytes ", 6) != 0)
        return 0;
    const char *p = number(text + 6, first);
    if (!p || *p != '-')
        return 0;
    p = number(p + 1, last);
    if (!p || *p != '/')
        return 0;
    p = number(p + 1, total);
    return p && *p == 0 && *first <= *last && *last < *total;
}

unsigned long long range_continues(const char *content_range, unsigned long long from, unsigned long long expected,
                                   unsigned long long max_total)
{
    unsigned long long first, last, total;
    if (!content_range_read(content_range, &first, &last, &total))
        return 0;
    // A part of no given size may take no more than any part: without the
    // bound, a total the server makes up would let it fill the disk.
    if (first != from || last != total - 1 || (expected != 0 ? total != expected : total > max_total))
        return 0;
    return total - first;
}

unsigned long long range_is(const char *content_range, unsigned long long from, unsigned long long until,
                            unsigned long long total)
{
    unsigned long long first, last, whole;
    if (from >= until || until > total || !content_range_read(content_range, &first, &last, &whole))
        return 0;
    return first == from && last == until - 1 && whole == total ? until - from : 0;
}

int resume_record_read(const char *text, size_t len, char validator[k_validator_bytes], char url[k_url_bytes])
{
    validator[0] = 0;
    url[0] = 0;
    const char *at = text, *end = text + len;
    const char *v, *u;
    size_t vn, un;
    if (!take_line(&at, end, &v, &vn) || vn >= k_validator_bytes)
        return 0;
    if (!take_line(&at, end, &u, &un) || at != end || un == 0 || un >= k_url_bytes)
        return 0;
    for (const char *p = u; p < u + un; p++)
        if (!printable(*p))
            return 0;
    memcpy(validator, v, vn);
    validator[vn] = 0;
    if (!validator_ok(validator) || memchr(text, 0, len)) {
        validator[0] = 0;
        return 0;
    }
    memcpy(url, u, un);
    url[un] = 0;
    return 1;
}

int resume_record_form(const char *validator, const char *url, char *out, size_t cap)
{
    return snprintf(out, cap, "%s\n%s\n", validator, url);
}
