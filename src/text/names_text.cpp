// Which names from a list may become path pieces, and which tags may name a
// version (text/names_text.h).
#include "text/names_text.h"
#include "text/home_names.h"
#include <string.h>

static int name_byte_ok(unsigned char c, int allow_separators)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return 1;
    if (c == '.' || c == '_' || c == '+' || c == '-')
        return 1;
    return allow_separators && (c == '/' || c == '\\');
}

static int is_sep(char c, int allow_separators)
{
    return allow_separators && (c == '/' || c == '\\');
}

int list_name_ok(const char *name, int allow_separators)
{
    if (!name || !name[0] || name[0] == '/' || name[0] == '\\')
        return 0;
    for (const char *p = name; *p; p++)
        if (!name_byte_ok((unsigned char)*p, allow_separators))
            return 0;
    const char *start = name;
    for (const char *p = name;; p++) {
        if (*p && !is_sep(*p, allow_separators))
            continue;
        long len = (long)(p - start);
        // A separator at the very end opens no further component.
        if (!*p && len == 0 && p != name)
            return 1;
        // Windows drops a trailing dot from a file or folder name, so "1.0."
        // would name the folder "1.0" and "..." the parent folder: such a
        // name could point at a version or folder other than its own.
        if (len == 0 || start[len - 1] == '.')
            return 0;
        if (!*p)
            return 1;
        start = p + 1;
    }
}

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

int same_tag(const char *a, const char *b)
{
    for (; *a && lower(*a) == lower(*b); a++, b++) {
    }
    return *a == 0 && *b == 0;
}

static int ends_with(const char *s, size_t len, const char *tail)
{
    size_t n = strlen(tail);
    return len >= n && same_tag(s + len - n, tail);
}

int tag_name_ok(const char *tag)
{
    if (!list_name_ok(tag, 0))
        return 0;
    size_t len = strlen(tag);
    if (len >= k_tag_bytes)
        return 0;
    // The folders and files that the run itself keeps beside the versions:
    // a tag with one of these names would make the run delete or replace a
    // version, or a record, that is not its own.
    static const char *const tails[] = {VB_STAGING_END, VB_GONE_END, VB_TEMP_END};
    for (const char *tail : tails)
        if (ends_with(tag, len, tail))
            return 0;
    if (same_tag(tag, VB_CURRENT) || same_tag(tag, VB_PREVIOUS))
        return 0;
    // Windows takes these names, with any extension, for devices: a version
    // folder "CON" or "nul.1" cannot be made, and a path through it reaches
    // the device. The name before the first dot decides.
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL"};
    size_t head = strcspn(tag, ".");
    char first[k_tag_bytes];
    memcpy(first, tag, head);
    first[head] = 0;
    for (const char *device : devices)
        if (same_tag(first, device))
            return 0;
    if (head == 4) {
        char stem[4] = {first[0], first[1], first[2], 0};
        if ((same_tag(stem, "COM") || same_tag(stem, "LPT")) && first[3] >= '0' && first[3] <= '9')
            return 0;
    }
    for (const char *p = tag; *p; p++)
        if (*p == '.' && strlen(p) >= sizeof VB_BACKUP_MARK - 1) {
            char head[sizeof VB_BACKUP_MARK];
            memcpy(head, p, sizeof head - 1);
            head[sizeof head - 1] = 0;
            if (same_tag(head, VB_BACKUP_MARK))
                return 0;
        }
    return 1;
}
