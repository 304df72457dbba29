// One HTTPS GET through WinHTTP (net.h): the run's session, the request,
// the answer's headers and the body handed to a receiver.
#include "base/log.h"
#include "base/text.h"
#include "net/net.h"
#include "net/proxy.h"
#include "text/resume_text.h"
#include "text/retry_after_text.h"
#include <stdio.h>
#include <stdlib.h>
#include <winhttp.h>

static unsigned char http_get_buf[65536];

// One session for the run: WinHTTP keeps the connections to a host under its
// session, so the requests of a run share one TLS connection instead of each
// paying for a handshake (and a proxy detection). A request that fails on the
// way closes it, so that the retry never reuses a connection that broke.
static HINTERNET g_session;

static HINTERNET session(void)
{
    if (g_session)
        return g_session;
    HINTERNET root = proxy_session(L"VelmorinBuilder-Setup/1.0");
    if (!root)
        return NULL;
    WinHttpSetTimeouts(root, 30000, 30000, 30000, 60000);
    // Never from HTTPS to HTTP. Under Wine 8.0 such a redirect makes
    // WinHttpReceiveResponse fail instead of giving the 3xx.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(root, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    g_session = root;
    return root;
}

void http_close(void)
{
    if (g_session)
        WinHttpCloseHandle(g_session);
    g_session = NULL;
}

// A header of the answer as ASCII text: 1, or 0 when it is absent, longer
// than cap - 1 or not ASCII.
static int answer_header(HINTERNET request, DWORD which, char *out, size_t cap)
{
    wchar_t text[512];
    DWORD size = sizeof text;
    out[0] = 0;
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    size_t n = size / sizeof(wchar_t);
    if (n >= cap)
        return 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == 0 || text[i] > 0x7e) {
            out[0] = 0;
            return 0;
        }
        out[i] = (char)text[i];
    }
    out[n] = 0;
    return 1;
}

// The length the server announced for the body, or -1 when it named none
// (a chunked answer).
static long long announced_length(HINTERNET request)
{
    char text[32];
    if (!answer_header(request, WINHTTP_QUERY_CONTENT_LENGTH, text, sizeof text))
        return -1;
    char *end = NULL;
    unsigned long long n = strtoull(text, &end, 10);
    return end != text && *end == 0 ? (long long)n : -1;
}

int body_may_take(unsigned long long total, unsigned long long got, unsigned long long expected)
{
    unsigned long long bound = expected != 0 ? expected : k_part_max_bytes;
    return total <= bound && got <= bound - total;
}

// Reads the body into the receiver. expected: the body's own size (0: any up
// to k_part_max_bytes).
static int read_body(HINTERNET request, http_receiver *to, unsigned long long expected, unsigned long long *taken)
{
    // A connection that breaks off ends the read like a complete body does
    // (seen with Wine), so a body shorter than its own announced length is
    // a failure even when the caller expects no particular size. When a
    // connection breaks, the WinHttpReadData under way fails and its bytes
    // are lost (up to the 64 KiB asked for; measured with Wine 8.0), so a
    // continuation starts where the last whole read ended.
    long long announced = announced_length(request);
    unsigned long long total = 0;
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(request, http_get_buf, sizeof http_get_buf, &got))
            return 0;
        if (got == 0)
            return (expected == 0 || total == expected) && (announced < 0 || total == (unsigned long long)announced);
        // A body longer than expected (or, of no given size, than any part)
        // is a failure whatever follows: stop before it reaches the
        // receiver, so no server can fill the disk.
        if (!body_may_take(total, got, expected))
            return 0;
        if (!to->take(http_get_buf, got))
            return 0;
        total += got;
        *taken = total;
    }
}

// The answer's validator (a strong entity tag, else the date of its last
// change), into out.
static void answer_validator(HINTERNET request, char out[k_validator_bytes])
{
    char etag[k_validator_bytes], date[k_validator_bytes];
    int has_etag = answer_header(request, WINHTTP_QUERY_ETAG, etag, sizeof etag);
    int has_date = answer_header(request, WINHTTP_QUERY_LAST_MODIFIED, date, sizeof date);
    choose_validator(has_etag ? etag : NULL, has_date ? date : NULL, out);
}

// Whether a 206 continues exactly the bytes asked for (range_continues), with
// the validator sent. Gives the size of the body to read, or 0 for a
// mismatch.
static unsigned long long continuation(HINTERNET request, const http_get_options *o, const char *validator)
{
    char range[128];
    // A range asked without If-Range (no validator yet) takes the answer's.
    int sent = o->until == 0 || validator_ok(o->validator);
    if (!answer_header(request, WINHTTP_QUERY_CONTENT_RANGE, range, sizeof range) ||
        (sent && strcmp(validator, o->validator) != 0))
        return 0;
    if (o->until != 0)
        return range_is(range, o->from, o->until, o->expected);
    return range_continues(range, o->from, o->expected, k_part_max_bytes);
}

// Seconds since 1970 by this computer's clock.
static unsigned long long unix_now(void)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    const unsigned long long epoch = 116444736000000000ULL; // 1970-01-01 in 100 ns units since 1601
    return t.QuadPart > epoch ? (t.QuadPart - epoch) / 10000000ULL : 0;
}

// The wait a busy answer asks for (a 429 or 503 with a Retry-After), in
// seconds, or -1. A date counts from the answer's own Date, so that a clock
// that is off on either side does not change the wait; this computer's
// clock stands in for an answer without one.
static long long asked_wait(HINTERNET request, DWORD code)
{
    char text[128], date[64];
    if ((code != 429 && code != 503) || !answer_header(request, WINHTTP_QUERY_RETRY_AFTER, text, sizeof text))
        return -1;
    unsigned long long now = unix_now(), sent = 0, seconds = 0;
    if (answer_header(request, WINHTTP_QUERY_DATE, date, sizeof date) && http_date_read(date, now, &sent))
        now = sent;
    if (!retry_after_read(text, now, &seconds))
        return -1;
    return (long long)seconds;
}

// Keeps the certificate's problems WinHTTP names when the secure connection
// fails, for the user's message and the log (the error alone may be the
// general ERROR_WINHTTP_SECURE_FAILURE).
static void CALLBACK on_secure_failure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD len)
{
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context && info && len >= sizeof(DWORD))
        reinterpret_cast<http_answer *>(context)->cert_flags = *static_cast<DWORD *>(info);
}

static int exchange(HINTERNET *connection, HINTERNET *request, const wchar_t *wurl, const http_get_options *o,
                    http_answer *answer)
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
    HINTERNET root = session();
    if (!root)
        return 0;
    *connection = WinHttpConnect(root, host, parts.nPort, 0);
    if (!*connection)
        return 0;
    const wchar_t *types[2] = {o->accept, NULL};
    *request = WinHttpOpenRequest(*connection, L"GET", path, NULL, WINHTTP_NO_REFERER,
                                  o->accept ? types : WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!*request)
        return 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(answer);
    WinHttpSetOption(*request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(*request, on_secure_failure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    // The validator is checked text (printable ASCII, no line break): it
    // cannot add a header of its own.
    wchar_t extra[k_validator_bytes + 96];
    int conditional = validator_ok(o->validator);
    int ranged = o->until > o->from || (o->from > 0 && conditional);
    if (o->until > o->from && conditional)
        format_text(extra, ARRAYSIZE(extra), L"Range: bytes=%llu-%llu\r\nIf-Range: %hs", o->from, o->until - 1,
                    o->validator);
    else if (o->until > o->from)
        format_text(extra, ARRAYSIZE(extra), L"Range: bytes=%llu-%llu", o->from, o->until - 1);
    else if (ranged)
        format_text(extra, ARRAYSIZE(extra), L"Range: bytes=%llu-\r\nIf-Range: %hs", o->from, o->validator);
    proxy_for_request(root, *request, wurl);
    DWORD code = 0;
    // A proxy that asks who is there (407) gets the answers of proxy.h, each
    // on the same request, until it takes one or none is left.
    int tried = 0, step = 0;
    for (;;) {
        if (!WinHttpSendRequest(*request, ranged ? extra : WINHTTP_NO_ADDITIONAL_HEADERS, ranged ? (DWORD)-1L : 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(*request, NULL))
            return 0;
        DWORD size = sizeof code;
        if (!WinHttpQueryHeaders(*request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
            code = 0;
        if (step)
            proxy_answered(step, code != 407);
        if (code != 407)
            break;
        if (!proxy_answer_407(*request, &tried, &step)) {
            answer->status = code;
            answer->proxy_refused = 1;
            return 0;
        }
    }
    answer->status = code;
    answer->retry_after = asked_wait(*request, code);
    answer_validator(*request, answer->validator);
    unsigned long long body = o->expected;
    if (code == 206 && ranged) {
        body = continuation(*request, o, answer->validator);
        if (body == 0) {
            answer->mismatch = 1;
            return 0;
        }
        answer->start = o->from;
    } else if (code != 200) {
        // A 416 to a range asked for is the server's word that the bytes
        // here are not a beginning of its file.
        answer->mismatch = ranged && code == 416;
        return 0;
    }
    answer->answered = 1;
    if (!o->to->begin(answer->start, answer->validator))
        return 0;
    return read_body(*request, o->to, body, &answer->bytes);
}

int http_fetch(const char *url, const http_get_options *o, http_answer *answer)
{
    memset(answer, 0, sizeof *answer);
    answer->retry_after = -1;
    wchar_t wurl[k_url_bytes];
    if (!utf8_to_wide(url, wurl, ARRAYSIZE(wurl)))
        return 0;
    HINTERNET connection = NULL, request = NULL;
    ULONGLONG began = GetTickCount64();
    int ok = exchange(&connection, &request, wurl, o, answer);
    DWORD error = ok ? 0 : GetLastError();
    if (!answer->status)
        answer->error = error;
    wchar_t shown[k_url_bytes];
    log_address(url, shown);
    wchar_t from[64] = L"";
    if (o->until > o->from)
        format_text(from, ARRAYSIZE(from), L" bytes %llu-%llu", o->from, o->until - 1);
    else if (o->from > 0)
        format_text(from, ARRAYSIZE(from), L" from byte %llu", o->from);
    wchar_t asked[64] = L"";
    if (answer->retry_after >= 0)
        format_text(asked, ARRAYSIZE(asked), L", Retry-After %lld s", answer->retry_after);
    if (answer->status)
        log_line(L"GET %ls%ls: %lu, %llu bytes in %llu ms%ls%ls", shown, from, answer->status, answer->bytes,
                 GetTickCount64() - began,
                 ok                 ? L""
                 : answer->mismatch ? L", not the range asked for"
                                    : L", failed",
                 asked);
    else {
        wchar_t words[640];
        error_words(error, answer->cert_flags, words, ARRAYSIZE(words));
        log_line(L"GET %ls%ls: no answer (%ls) after %llu ms", shown, from, words, GetTickCount64() - began);
    }
    if (request)
        WinHttpCloseHandle(request);
    if (connection)
        WinHttpCloseHandle(connection);
    // An answer that came whole leaves its connection fit for the next
    // request; any other failure may have left it broken.
    if (!ok && !(answer->status != 0 && !answer->answered))
        http_close();
    return ok;
}

int http_get(const char *url, http_receiver *to, unsigned long long expected, const wchar_t *accept, DWORD *status)
{
    http_get_options o = {to, expected, accept, 0, ""};
    http_answer answer;
    int ok = http_fetch(url, &o, &answer);
    *status = answer.status;
    return ok;
}

// A text in memory is always the whole answer (no continuation is asked for).
int mem_sink::begin(unsigned long long, const char *)
{
    return 1;
}

int mem_sink::take(const unsigned char *data, DWORD len)
{
    mem_buf *m = buf_;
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
