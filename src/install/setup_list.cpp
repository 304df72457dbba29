#include "install/setup_list.h"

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
        if (len == 0 || (len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.'))
            return 0;
        if (!*p)
            return 1;
        start = p + 1;
    }
}
