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

// What a busy server asked: the attempt sets asked to the seconds its
// answer's Retry-After asks (a 429 or 503; -1: none asked), the loop sets
// beyond when that reached past the rest of the schedule and ended the
// attempts.
struct retry_ask {
    long long asked = -1;
    int beyond = 0;
};

// What comes after a failed attempt that earns a retry: the next one after
// *seconds (wait_go), none because the counted attempts are spent
// (wait_spent), or none because the server asked for longer than the waits
// left (wait_busy). used: the failed attempts that counted so far (1 to 8);
// entry: the waits entry that would come next; asked: the seconds a
// Retry-After asked, -1 for none. The wait is the schedule's, or what was
// asked when that is longer; what was asked ends the attempts when it passes
// the sum of the waits left (those before the attempts that remain).
enum wait_decision { wait_go, wait_spent, wait_busy };
wait_decision decide_wait(int used, int entry, long long asked, int *seconds);

// Makes attempts until one succeeds (1), one stops, a status earns no retry,
// the eighth counted one failed or a busy server asked for longer than the
// waits left (0); *last: the status of the last answer.
// attempt(int n, DWORD *answer) makes attempt number n (from 1, every attempt
// counted, showing its own status line) and gives its attempt_result with
// the answer's status (0 for none), and sets ask->asked when the answer
// asked for a wait; waiting(DWORD answer, int seconds) shows the line of the
// wait after such a status; then it waits (wait_seconds).
template <typename Attempt, typename Waiting>
int fetch_with_waits(Attempt &&attempt, Waiting &&waiting, DWORD *last, retry_ask *ask)
{
    *last = 0;
    ask->beyond = 0;
    int used = 0;     // failed attempts that count, at most 8
    int streak = 0;   // of them since the last attempt that brought something
    int seconds = -1; // the wait before the next attempt
    for (int n = 1;; n++) {
        if (seconds >= 0) {
            waiting(*last, seconds);
            wait_seconds(seconds);
        }
        ask->asked = -1;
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
            seconds = -1;
            continue;
        }
        if (got == attempt_failed && !retryable_status(*last))
            return 0;
        wait_decision next = decide_wait(++used, streak++, ask->asked, &seconds);
        if (next != wait_go) {
            ask->beyond = next == wait_busy;
            return 0;
        }
    }
}

// The same for a fetch whose answers' Retry-After is not read.
template <typename Attempt, typename Waiting> int fetch_with_waits(Attempt &&attempt, Waiting &&waiting, DWORD *last)
{
    retry_ask ask;
    return fetch_with_waits(attempt, waiting, last, &ask);
}
