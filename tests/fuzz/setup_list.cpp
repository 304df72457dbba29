// The setup list reader and its checks, over any bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <string>
#include <vector>
#include "install/setup_list.h"

// Every name of an accepted list becomes a piece of a path under the version
// folder: it must not climb out of it (a ".." component), start at a root
// (a leading separator), name a drive or a stream (a colon), or hold a byte
// that a UTF-8 conversion could turn into something else (non-ASCII).
static void must_stay_inside(const char *name)
{
    if (name[0] == '/' || name[0] == '\\')
        __builtin_trap();
    const char *start = name;
    for (const char *p = name;; p++) {
        if (*p == ':' || (unsigned char)*p >= 0x80)
            __builtin_trap();
        if (*p && *p != '/' && *p != '\\')
            continue;
        if (p - start == 2 && start[0] == '.' && start[1] == '.')
            __builtin_trap();
        if (!*p)
            return;
        start = p + 1;
    }
}

static void must_pass(int ok)
{
    if (!ok)
        __builtin_trap();
}

// An accepted address is the whole one on its line, never one cut to fit:
// somewhere in the text it stands followed by a blank, a line end or the end.
static void must_be_whole(const std::string &text, const char *url)
{
    size_t n = strlen(url);
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + 1)) {
        char next = at + n < text.size() ? text[at + n] : 0;
        if (strchr(" \t\v\f\r\n", next))
            return;
    }
    __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    // The text as the reader sees it: it ends at its first NUL.
    std::string seen(text.data());
    static setup_list list;
    parse_setup_list(text.data(), &list);
    if (list.part_count > 16 || strlen(list.tag) > 127 || strlen(list.run) > 259)
        __builtin_trap();
    int any = check_setup_list(&list, "");
    int wanted = check_setup_list(&list, "1.0");
    // The wanted tag only adds its own refusal, after every other check.
    if (any != LIST_OK ? wanted != any : (wanted != LIST_OK && wanted != LIST_OTHER_TAG))
        __builtin_trap();
    if (wanted == LIST_OK && strcmp(list.tag, "1.0") != 0)
        __builtin_trap();
    if (any != LIST_OK)
        return 0;
    must_pass(list_name_ok(list.tag, 0) && tag_name_ok(list.tag));
    must_stay_inside(list.tag);
    must_pass(list_name_ok(list.run, 1));
    must_stay_inside(list.run);
    for (unsigned i = 0; i < list.part_count; i++) {
        const setup_part &p = list.parts[i];
        must_pass(strcmp(p.dir, ".") == 0 || list_name_ok(p.dir, 1));
        must_stay_inside(p.dir);
        must_pass(strcmp(p.rename_from, "-") == 0 || list_name_ok(p.rename_from, 0));
        must_stay_inside(p.rename_from);
        must_pass(strcmp(p.rename_to, "-") == 0 || list_name_ok(p.rename_to, 0));
        must_stay_inside(p.rename_to);
        must_pass(strncasecmp(p.url, "https://", 8) == 0);
        must_be_whole(seen, p.url);
    }
    return 0;
}
