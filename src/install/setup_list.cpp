#include "install/setup_list.h"
#include <stdio.h>
#include <string.h>
#include "net/release_text.h"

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
    static const char *const tails[] = {".part", ".gone", ".tmp"};
    for (const char *tail : tails)
        if (ends_with(tag, len, tail))
            return 0;
    if (same_tag(tag, "current.txt") || same_tag(tag, "previous.txt"))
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
        if (*p == '.' && strlen(p) >= 10) {
            char head[11];
            memcpy(head, p, 10);
            head[10] = 0;
            if (same_tag(head, ".rollback-"))
                return 0;
        }
    return 1;
}

// The widths in the formats below are the sizes of the fields less their
// terminator, and the address's one more, to tell a whole address from a cut one.
static_assert(k_tag_bytes == 128 && k_path_chars == 260 && k_sha256_text == 65 && k_url_bytes == 1024,
              "the scanf widths of parse_line follow the field sizes");

static void parse_line(const char *line, setup_list *list)
{
    if (strncmp(line, "tag ", 4) == 0) {
        char value[k_tag_bytes];
        if (sscanf(line + 4, "%127s", value) == 1)
            memcpy(list->tag, value, sizeof value);
    } else if (strncmp(line, "run ", 4) == 0) {
        char value[k_path_chars];
        if (sscanf(line + 4, "%259s", value) == 1)
            memcpy(list->run, value, sizeof value);
    } else if (strncmp(line, "part ", 5) == 0 && list->part_count < k_max_parts) {
        setup_part p;
        memset(&p, 0, sizeof p);
        char url[sizeof p.url + 1];
        if (sscanf(line + 5, "%64s %llu %259s %259s %259s %1024s", p.sha256, &p.size, p.dir, p.rename_from, p.rename_to,
                   url) == 6) {
            // A download address over 1023 bytes is refused, not cut: a cut
            // one names another file. The part keeps no address then, and
            // the check refuses a part without one.
            size_t n = strlen(url);
            if (n < sizeof p.url)
                memcpy(p.url, url, n + 1);
            list->parts[list->part_count++] = p;
        }
    }
}

void parse_setup_list(char *text, setup_list *list)
{
    memset(list, 0, sizeof *list);
    char *p = text;
    for (;;) {
        while (*p == '\r' || *p == '\n')
            p++;
        if (!*p)
            return;
        char *line = p;
        while (*p && *p != '\r' && *p != '\n')
            p++;
        int more = *p != 0;
        *p = 0;
        parse_line(line, list);
        if (!more)
            return;
        p++;
    }
}

static int sha256_text_ok(const char *s)
{
    if (strlen(s) != k_sha256_text - 1)
        return 0;
    for (const char *p = s; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return 0;
    return 1;
}

static int https_url(const char *url)
{
    static const char prefix[] = "https://";
    for (int i = 0; i < 8; i++) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != prefix[i])
            return 0;
    }
    return 1;
}

static int part_ok(const setup_part *p)
{
    return sha256_text_ok(p->sha256) && https_url(p->url) && (strcmp(p->dir, ".") == 0 || list_name_ok(p->dir, 1)) &&
           (strcmp(p->rename_from, "-") == 0 || list_name_ok(p->rename_from, 0)) &&
           (strcmp(p->rename_to, "-") == 0 || list_name_ok(p->rename_to, 0));
}

int check_setup_list(const setup_list *list, const char *wanted)
{
    if (!list->tag[0] || !list->run[0] || list->part_count == 0)
        return LIST_UNREADABLE;
    if (!tag_name_ok(list->tag) || !list_name_ok(list->run, 1))
        return LIST_BAD_NAME;
    for (unsigned i = 0; i < list->part_count; i++)
        if (!part_ok(&list->parts[i]))
            return LIST_BAD_NAME;
    if (wanted[0] && strcmp(wanted, list->tag) != 0)
        return LIST_OTHER_TAG;
    return LIST_OK;
}

int part_folder_name(const setup_part *part, char out[2 * k_path_chars])
{
    static const char *const kinds[] = {"python", "emsdk", "cpm", "third_party", "wgpu-native"};
    const size_t cap = 2 * k_path_chars;
    if (strcmp(part->rename_to, "-") == 0 || strcmp(part->dir, ".") == 0) {
        const char *slash = strrchr(part->url, '/');
        const char *name = slash ? slash + 1 : part->url;
        for (const char *kind : kinds) {
            char prefix[64];
            snprintf(prefix, sizeof prefix, "VelmorinBuilder-%s-", kind);
            if (strncmp(name, prefix, strlen(prefix)) == 0) {
                snprintf(out, cap, "VelmorinBuilder\\tools\\%s", kind);
                return 1;
            }
        }
        return 0;
    }
    if (snprintf(out, cap, "%s\\%s", part->dir, part->rename_to) >= (int)k_path_chars)
        return 0;
    for (char *p = out; *p; p++)
        if (*p == '/')
            *p = '\\';
    return 1;
}

void wanted_tag(const char16_t *cmdline, char out[k_tag_bytes])
{
    if (tag_option(cmdline, out) != 1)
        out[0] = 0;
}
