// The retries of a fetch: up to 8 counted attempts with growing waits
// between, decided by the answers' statuses. The loop only decides; the
// caller's attempt does the fetching and its waiting callable shows the line
// of each wait. Worker thread only; none of these ends the run or reports.
#pragma once
#include <windows.h>

// The retry waits, in seconds, between the 8 attempts of a fetch.
extern const int waits[7];
// 1 when an HTTP status earns another try: none (0), 200 or 206 with a broken
// body (the link broke), 403, 408, 429 and 500 or above.
int retryable_status(DWORD status);
// Sleeps for seconds of the retry waits, through os() (base/platform.h):
// each second is os().wait_unit_ms() long (1000 ms in the product, shorter
// in the test build).
void wait_seconds(int seconds);

// What one attempt of a fetch gave: what it came for; a failure that the
// answer's status judges (retryable_status); a failure after it brought much
// (the next goes on at once, no attempt is used up, the waits start over);
// a failure worth another try whatever the status (a continuation the server
// answered wrongly); a failure that no retry mends (the attempt keeps why:
// the fetch ends at once).
enum attempt_result { attempt_failed, attempt_done, attempt_progressed, attempt_retry, attempt_stop };

// Makes attempts until one succeeds (1), one stops, a status earns no retry
// or the eighth counted one failed (0); *last: the status of the last answer.
// attempt(int n, DWORD *answer) makes attempt number n (from 1, every attempt
// counted, showing its own status line) and gives its attempt_result with
// the answer's status (0 for none); waiting(DWORD answer, int seconds) shows
// the line of the wait after such a status; then it waits (wait_seconds).
template <typename Attempt, typename Waiting> int fetch_with_waits(Attempt &&attempt, Waiting &&waiting, DWORD *last)
{
    *last = 0;
    int used = 0;   // failed attempts that count, at most 8
    int streak = 0; // of them since the last attempt that brought something
    int wait = -1;  // the waits entry before the next attempt
    for (int n = 1;; n++) {
        if (wait >= 0) {
            waiting(*last, waits[wait]);
            wait_seconds(waits[wait]);
        }
        attempt_result got = attempt(n, last);
        if (got == attempt_done)
            return 1;
        if (got == attempt_stop)
            return 0;
        if (got == attempt_progressed) {
            // An attempt that brought much is no failure of the link: the
            // next goes on at once, no attempt is used up, and the waits
            // start over.
            streak = 0;
            wait = -1;
            continue;
        }
        if ((got == attempt_failed && !retryable_status(*last)) || ++used == 8)
            return 0;
        wait = streak++;
    }
}
