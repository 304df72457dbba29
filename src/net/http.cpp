#include "app/text.h"
#include "net/net.h"
#include <stdlib.h>
#include <winhttp.h>

static unsigned char http_get_buf[65536];

struct http_handles {
    HINTERNET root;
    HINTERNET connection;
    HINTERNET request;
};

static void close_handles(http_handles *h)
{
    if (h->request)
        WinHttpCloseHandle(h->request);
    if (h->connection)
        WinHttpCloseHandle(h->connection);
    if (h->root)
        WinHttpCloseHandle(h->root);
}

static HINTERNET open_root(void)
{
    HINTERNET root = WinHttpOpen(L"VelmorinBuilder-Setup/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!root) // older systems know no automatic proxy
        root = WinHttpOpen(L"VelmorinBuilder-Setup/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    return root;
}

// The length the server announced for the body, or -1 when it named none
// (a chunked answer).
static long long announced_length(HINTERNET request)
{
    wchar_t text[32];
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return -1;
    wchar_t *end = NULL;
    unsigned long long n = _wcstoui64(text, &end, 10);
    return end != text && *end == 0 ? (long long)n : -1;
}

int body_may_take(unsigned long long total, unsigned long long got, unsigned long long expected)
{
    unsigned long long bound = expected != 0 ? expected : k_part_max_bytes;
    return total <= bound && got <= bound - total;
}

static int read_body(HINTERNET request, http_sink sink, void *ctx, unsigned long long expected)
{
    // A connection that breaks off ends the read like a complete body does
    // (seen with Wine), so a body shorter than its own announced length is
    // a failure even when the caller expects no particular size.
    long long announced = announced_length(request);
    unsigned long long total = 0;
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(request, http_get_buf, sizeof http_get_buf, &got))
            return 0;
        if (got == 0)
            return (expected == 0 || total == expected) && (announced < 0 || total == (unsigned long long)announced);
        // A body longer than expected (or, of no given size, than any part)
        // is a failure whatever follows: stop before it reaches the sink, so
        // no server can fill the disk.
        if (!body_may_take(total, got, expected))
            return 0;
        if (!sink(ctx, http_get_buf, got))
            return 0;
        total += got;
    }
}

static int exchange(http_handles *h, const wchar_t *wurl, http_sink sink, void *ctx, unsigned long long expected,
                    const wchar_t *accept, DWORD *status)
{
    wchar_t host[256];
    wchar_t path[k_url_bytes];
    URL_COMPONENTS parts;
    memset(&parts, 0, sizeof parts);
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = ARRAYSIZE(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = ARRAYSIZE(path);
    if (!WinHttpCrackUrl(wurl, 0, 0, &parts))
        return 0;

    h->root = open_root();
    if (!h->root)
        return 0;
    WinHttpSetTimeouts(h->root, 30000, 30000, 30000, 60000);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(h->root, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    h->connection = WinHttpConnect(h->root, host, parts.nPort, 0);
    if (!h->connection)
        return 0;
    const wchar_t *types[2] = {accept, NULL};
    h->request = WinHttpOpenRequest(h->connection, L"GET", path, NULL, WINHTTP_NO_REFERER,
                                    accept ? types : WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!h->request)
        return 0;
    if (!WinHttpSendRequest(h->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(h->request, NULL))
        return 0;
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(h->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        code = 0;
    *status = code;
    if (code != 200)
        return 0;
    return read_body(h->request, sink, ctx, expected);
}

int http_get(const char *url, http_sink sink, void *ctx, unsigned long long expected, const wchar_t *accept,
             DWORD *status)
{
    *status = 0;
    wchar_t wurl[k_url_bytes];
    if (!utf8_to_wide(url, wurl, ARRAYSIZE(wurl)))
        return 0;
    http_handles h = {NULL, NULL, NULL};
    int ok = exchange(&h, wurl, sink, ctx, expected, accept, status);
    close_handles(&h);
    return ok;
}

int mem_sink(void *ctx, const unsigned char *data, DWORD len)
{
    mem_buf *m = (mem_buf *)ctx;
    // Only small texts come this way; a longer body is a broken or hostile
    // server, refused like a body that breaks off.
    if (len > k_list_max_bytes - m->len)
        return 0;
    size_t need = m->len + len + 1;
    if (need > m->cap) {
        char *grown = (char *)realloc(m->data, need * 2);
        if (!grown) {
            free(m->data);
            m->data = NULL;
            m->len = m->cap = 0;
            return 0;
        }
        m->data = grown;
        m->cap = need * 2;
    }
    memcpy(m->data + m->len, data, len);
    m->len += len;
    m->data[m->len] = 0;
    return 1;
}

void release_buf(mem_buf *buf)
{
    free(buf->data);
    buf->data = NULL;
    buf->len = buf->cap = 0;
}
