// What an HTTP answer says about continuing a download, and the record a
// partial download keeps beside it. Outside input (answer headers, a file in
// the home): no windows.h, so this also builds natively for fuzzing. Pure
// functions of their arguments: any thread, and none ends the run.
#pragma once
#include <stddef.h>
#include "base/sizes.h"

// An answer's validator: an entity tag or an HTTP date, at most 255 bytes.
constexpr unsigned k_validator_bytes = 256;

// 1 when the text may go back to the server in an If-Range header: 1 to 255
// bytes of printable ASCII (no control character can end the header and add
// another), and no weak entity tag ("W/..."), which If-Range never matches.
int validator_ok(const char *text);
// The validator that identifies the answer's bytes: its entity tag when that
// is strong, else its Last-Modified date, else "" (none can be trusted).
// Either header may be NULL when the answer had none.
void choose_validator(const char *etag, const char *last_modified, char out[k_validator_bytes]);
// Reads a Content-Range value of the form "bytes FIRST-LAST/TOTAL": 1 with the
// three numbers (FIRST <= LAST < TOTAL), 0 for any other form, "*" for the
// total included.
int content_range_read(const char *text, unsigned long long *first, unsigned long long *last,
                       unsigned long long *total);
// Whether a 206's Content-Range continues the bytes asked for: it starts at
// from, runs to the end of the file, and the file has the expected size (when
// one is expected, else at most max_total bytes). Gives the size of the body
// to read, or 0 when it does not fit.
unsigned long long range_continues(const char *content_range, unsigned long long from, unsigned long long expected,
                                   unsigned long long max_total);
// Whether a 206's Content-Range is exactly the bytes from to until - 1 of a
// file of total bytes (from < until <= total). Gives the size of the body to
// read (until - from), or 0 when it is any other range or file.
unsigned long long range_is(const char *content_range, unsigned long long from, unsigned long long until,
                            unsigned long long total);
// The record beside a partial download: the validator of the answer that
// delivered its bytes and the address they came from, one line each.
// resume_record_read gives 1 with both when the text is exactly that (the
// validator acceptable, the address 1 to 1023 bytes without control
// characters), else 0. resume_record_form writes it into out (snprintf's
// count).
int resume_record_read(const char *text, size_t len, char validator[k_validator_bytes], char url[k_url_bytes]);
int resume_record_form(const char *validator, const char *url, char *out, size_t cap);
