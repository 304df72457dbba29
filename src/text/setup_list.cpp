// The reader of the setup list and its checks (text/setup_list.h).
#include "text/setup_list.h"
#include <stdio.h>
#include <string.h>
#include "text/parse.h"
#include "text/piece_map.h"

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
        // The size is read as scanf's %llu always read it (a sign, blanks
        // before it), so the same lists are read the same way.
        int after_sha = 0;
        const char *rest =
            sscanf(line + 5, "%64s%n", p.sha256, &after_sha) == 1 ? scan_decimal(line + 5 + after_sha, &p.size) : nullptr;
        if (rest && sscanf(rest, "%259s %259s %259s %1024s", p.dir, p.rename_from, p.rename_to, url) == 4) {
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

// Calls each on every line of the text up to end, after making the line's
// end a NUL: lines are split at every CR, LF and (from a pass before) NUL.
static void for_each_line(char *text, char *end, void (*each)(const char *line, setup_list *list), setup_list *list)
{
    char *p = text;
    while (p < end) {
        while (p < end && (*p == '\r' || *p == '\n' || *p == 0))
            p++;
        if (p == end)
            return;
        char *line = p;
        while (p < end && *p != '\r' && *p != '\n' && *p != 0)
            p++;
        *p = 0;
        each(line, list);
        if (p < end)
            p++;
    }
}

static int sha256_text_ok(const char *s);
static int https_url(const char *url);

static int blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

static void parse_map_line(const char *line, setup_list *list)
{
    if (strncmp(line, "map ", 4) != 0)
        return;
    const char *rest = line + 4;
    char part[k_sha256_text], map[k_sha256_text], url[k_url_bytes + 1];
    unsigned long long size = 0;
    int after_part = 0, after_map = 0;
    if (sscanf(rest, "%64s%n %64s%n", part, &after_part, map, &after_map) != 2)
        return;
    // A field that scanf cut, or a size that is not plain digits, makes the
    // line malformed, not a map for some other reading of it.
    const char *size_text = rest + after_map;
    while (blank(*size_text))
        size_text++;
    const char *after_size = read_decimal(size_text, size_text + strlen(size_text), &size, decimal_any);
    if (!blank(rest[after_part]) || !blank(rest[after_map]) || !after_size || !blank(*after_size) ||
        sscanf(after_size, "%1024s", url) != 1)
        return;
    if (!sha256_text_ok(part) || !sha256_text_ok(map) || size == 0 || size > k_map_max_bytes ||
        strlen(url) >= k_url_bytes || !https_url(url))
        return;
    for (unsigned i = 0; i < list->part_count; i++) {
        setup_part *p = &list->parts[i];
        if (strcmp(p->sha256, part) == 0) {
            memcpy(p->map_sha256, map, sizeof map);
            p->map_size = size;
            memcpy(p->map_url, url, strlen(url) + 1);
        }
    }
}

void parse_setup_list(char *text, setup_list *list)
{
    memset(list, 0, sizeof *list);
    char *end = text + strlen(text);
    for_each_line(text, end, parse_line, list);
    // A map line may stand before the part it names: the parts are all known
    // only after a first pass.
    for_each_line(text, end, parse_map_line, list);
}

// Exactly 64 digits: the field holds at most 64 characters.
static int sha256_text_ok(const char *s)
{
    return hex64_at(s) && s[64] == 0;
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
