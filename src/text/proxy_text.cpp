// Reads the proxy list of Windows' settings (proxy_text.h).
#include "text/proxy_text.h"
#include <string.h>

static int separator(char c)
{
    return c == ';' || c == ' ' || c == '\t';
}

// A host and port as WinHTTP takes them: printable ASCII without spaces,
// slashes, '@' (no user name travels in a proxy's name) or a second scheme.
static int host_char(char c)
{
    return c > ' ' && c < 0x7f && c != '/' && c != '@' && c != '=' && c != '\\';
}

// Writes entry [from, to) as host:port into out: 1, or 0 when it is not one.
static int put_entry(const char *from, const char *to, char *out, size_t cap)
{
    const char *prefix = "http://";
    size_t plen = strlen(prefix);
    if ((size_t)(to - from) > plen && strncmp(from, prefix, plen) == 0)
        from += plen;
    if (to > from && to[-1] == '/')
        to--;
    if (from == to)
        return 0;
    const char *colon = NULL;
    for (const char *p = from; p < to; p++) {
        if (!host_char(*p))
            return 0;
        if (*p == ':')
            colon = p;
        if (*p == ']')
            colon = NULL; // a colon inside an IPv6 address is no port
    }
    int port_given = colon != NULL;
    if (port_given) {
        if (colon == from || colon + 1 == to || to - colon > 6)
            return 0;
        unsigned port = 0;
        for (const char *p = colon + 1; p < to; p++) {
            if (*p < '0' || *p > '9')
                return 0;
            port = port * 10 + (unsigned)(*p - '0');
        }
        if (port == 0 || port > 65535)
            return 0;
    }
    size_t n = (size_t)(to - from);
    size_t need = n + (port_given ? 0 : 3) + 1;
    if (need > cap)
        return 0;
    memcpy(out, from, n);
    if (!port_given)
        memcpy(out + n, ":80", 3), n += 3;
    out[n] = 0;
    return 1;
}

int proxy_for_https(const char *list, char *out, size_t cap)
{
    if (cap > 0)
        out[0] = 0;
    const char *plain = NULL, *plain_end = NULL;
    const char *p = list;
    while (*p) {
        while (separator(*p))
            p++;
        if (!*p)
            break;
        const char *start = p;
        while (*p && !separator(*p))
            p++;
        const char *eq = (const char *)memchr(start, '=', (size_t)(p - start));
        if (!eq) {
            if (!plain) {
                plain = start;
                plain_end = p;
            }
            continue;
        }
        if (eq - start == 5 && strncmp(start, "https", 5) == 0)
            return put_entry(eq + 1, p, out, cap);
    }
    return plain ? put_entry(plain, plain_end, out, cap) : 0;
}
