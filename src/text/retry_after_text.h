// What a busy server asks of the next request: its Retry-After header, and
// the HTTP dates that header and Date carry. Outside input (answer headers):
// no windows.h, so this also builds natively for fuzzing. Pure functions of
// their arguments: any thread, and none ends the run.
#pragma once

// Reads an HTTP-date in any of the three forms a recipient must accept
// (RFC 9110 5.6.7): IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994". 1 with the seconds since 1970-01-01 00:00 UTC
// in *when, 0 for any other text or a date before 1970. now (seconds since
// 1970) places a two-digit year: in the century that keeps it at most 50
// years ahead of now.
int http_date_read(const char *text, unsigned long long now, unsigned long long *when);

// The most a Retry-After is taken to ask, in seconds: a year. More reads as
// that much (it ends the attempts all the same) and keeps every sum in range.
constexpr unsigned long long k_retry_after_max = 366ULL * 24 * 3600;

// Reads a Retry-After value (RFC 9110 10.2.3), delta-seconds or an
// HTTP-date, with spaces or tabs around it: 1 with the seconds to wait from
// now (0 for a date that has passed; at most k_retry_after_max) in *seconds,
// 0 when it is neither form. now: the time of the answer, in seconds since
// 1970 (its Date header, else this computer's clock).
int retry_after_read(const char *text, unsigned long long now, unsigned long long *seconds);
