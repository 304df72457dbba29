// Release server access: one HTTPS GET into a receiver, the setup list's
// address and the resolution of release links through the API (SHA-256 is
// sha256.h's).
// Worker thread only (the read buffer is the run's own); none of these ends
// the run or reports to the window: failures and statuses are results, for
// the caller's retries (retry.h), and a receiver that shows progress does so
// itself.
#pragma once
#include <stddef.h>
#include <windows.h>
#include "base/result.h"
#include "base/sizes.h"
#include "text/resume_text.h"

// The release server: scheme and host, no trailing slash (a build setting).
extern const char k_origin[];

// Where the answer to a GET goes. The receiver is where a download shows
// its progress (the install's part_download).
class http_receiver
{
  public:
    // Called once an answer is accepted, before its body: start is where the
    // body begins in the file (0: the whole file, also when a continuation
    // was asked for and the server sends the whole file; else the from asked
    // for), validator the answer's (k_validator_bytes, "" for none). 1 to go
    // on, 0 to fail the request.
    virtual int begin(unsigned long long start, const char *validator) = 0;
    // Takes the next piece of the body: 1 to go on, 0 to fail the request.
    virtual int take(const unsigned char *data, DWORD len) = 0;

  protected:
    ~http_receiver() = default;
};

struct mem_buf {
    char *data;
    size_t len;
    size_t cap;
};

// The most a body of no given size may bring. A setup list or release API
// answer of a few KiB is held in memory: 1 MiB leaves it room to grow and
// keeps a broken server from filling memory. A part of size 0 goes to disk:
// 4 GiB is more than any part takes, and a server that sends without end
// stops there instead of filling the drive.
constexpr unsigned long long k_list_max_bytes = 1ULL << 20;
constexpr unsigned long long k_part_max_bytes = 1ULL << 32;

// A GET: where its answer goes and what may be continued.
struct http_get_options {
    http_receiver *to;
    unsigned long long expected; // the whole file's size (0: any up to k_part_max_bytes)
    const wchar_t *accept;       // the Accept header, or NULL
    unsigned long long from;     // bytes already here: 0 asks for the whole file
    const char *validator;       // with from: the validator of the answer that brought them
    // With until (> from): only the bytes from to until - 1 are asked for,
    // with If-Range when validator is one (else without), and a 206 counts
    // only when it is exactly those bytes of a file of the expected size,
    // with the same validator when one was sent. 0: to the end.
    unsigned long long until = 0;
};
// What the answer was.
struct http_answer {
    DWORD status;                      // 0 when none came
    int answered;                      // 1 when a 200 or a fitting 206 was taken
    int mismatch;                      // 1 for a 206 that does not continue the bytes asked for, or a 416
    unsigned long long start;          // where the body began in the file
    unsigned long long bytes;          // of the body that the receiver took
    char validator[k_validator_bytes]; // the answer's, "" for none
    // A 429 or 503's Retry-After, in seconds from the answer (-1: none, or
    // not one of those statuses).
    long long retry_after;
    DWORD error;      // with no answer: the Windows error of the request
    DWORD cert_flags; // with a secure failure: WinHTTP's certificate flags (0: none told)
    int proxy_refused; // 1 for a 407 that the proxy kept to whatever the setup answered (proxy.h)
};

// One GET (following redirects, never from HTTPS to HTTP) on the run's
// session, with the answer passed to the receiver: 1 for a whole body; 0
// otherwise, with what came in *answer. With from > 0 it asks for the rest
// ("Range: bytes=from-" and "If-Range: validator"): a 206 counts only when it
// starts exactly at from, runs to the end of a file of the expected size and
// carries the same validator; a 200 is the whole file again (the receiver's
// begin gets start 0). A failure that may have broken the connection closes
// the session, so that a retry gets a new one.
int http_fetch(const char *url, const http_get_options *options, http_answer *answer);
// The common case: the whole body of a GET, without continuation; the
// answer's status goes to *status, 0 when none came.
int http_get(const char *url, http_receiver *to, unsigned long long expected, const wchar_t *accept, DWORD *status);
// 1 when a request's error is a secure connection that could not be made
// or checked (the certificate or the TLS channel): another attempt meets the
// same network and the same certificate, so it ends the attempts.
int secure_failure(DWORD error);
// What the user is told about it: the reason, one of four phrases, from the
// certificate flags when WinHTTP gave them, else from the error.
const wchar_t *secure_reason(DWORD error, DWORD cert_flags);
// The failure of a request to url that met a secure failure (answer's error
// and flags): names the host, what commonly causes it and what to do.
result untrusted_failure(const char *url, const http_answer *answer);
// The host of an address (cut to 255 bytes), for messages.
void url_host(const char *url, char out[256]);
// A request's error for the support log: WinHTTP's name and number (or
// "Windows error N"), with the certificate flags by value and name when
// there are any.
void error_words(DWORD error, DWORD cert_flags, wchar_t *out, int cap);
// Closes the run's session (the next request opens one).
void http_close(void);
// 1 when a body that brought total bytes may take got more: at most the
// expected size, or k_part_max_bytes when none is given (expected 0).
int body_may_take(unsigned long long total, unsigned long long got, unsigned long long expected);
// The receiver into a growing mem_buf (kept terminated, refusing to pass
// k_list_max_bytes); release_buf empties it.
class mem_sink final : public http_receiver
{
  public:
    explicit mem_sink(mem_buf *buf) : buf_(buf)
    {
    }
    int begin(unsigned long long start, const char *validator) override;
    int take(const unsigned char *data, DWORD len) override;

  private:
    mem_buf *buf_;
};
void release_buf(mem_buf *buf);

// Forms the setup list's address into out: the override VELMORIN_SETUP_LIST
// (cut to 1023 bytes), else the release of the tag that "--tag" asked for
// (setup_options), or "nightly" for none (and for a development build's
// tag). Gives snprintf's count.
int manifest_url(const char *tag, char out[k_url_bytes]);

// The direct download address of a release link through the release API: 1
// with it in out, or 0 (not a release link, no answer, no such file, an
// address off the origin or too long). *status: the API's answer, 0 when
// none came or no request was made.
int api_link_for(const char *link, char out[k_url_bytes], DWORD *status);
int api_asset_url(const char *repo, const char *tag, const char *file, char out[k_url_bytes], DWORD *status);
