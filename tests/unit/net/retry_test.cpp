#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net/api_fallback.h"
#include "net/retry.h"
#include "support/fake_platform.h"
#include "support/parts.h"

namespace
{

// What one attempt gives: its result and the answer's status.
struct outcome {
    attempt_result got;
    DWORD status;
};

const outcome D200 = {attempt_done, 200}, F0 = {attempt_failed, 0}, F404 = {attempt_failed, 404},
              F500 = {attempt_failed, 500}, P200 = {attempt_progressed, 200}, R416 = {attempt_retry, 416},
              S0 = {attempt_stop, 0};

// The pauses a fetch asks the platform for: each wait in the build's wait
// unit, which the tests set to 20 ms a second.
std::vector<DWORD> slept_for(const std::vector<int> &waits)
{
    std::vector<DWORD> slept;
    for (int seconds : waits)
        slept.push_back((DWORD)seconds * 20);
    return slept;
}

int api_knows(const char *, char *out, DWORD *status)
{
    strcpy(out, "https://objects.example/p.zip");
    *status = 200;
    return 1;
}

int api_does_not_know(const char *, char *, DWORD *status)
{
    *status = 404;
    return 0;
}

TEST(retry_schedule, product_waits_and_statuses)
{
    const int want[7] = {3, 6, 12, 20, 30, 45, 60};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(want[i], waits[i]);
    EXPECT_EQ(1000u, os().wait_unit_ms()) << "the product waits whole seconds";
    const DWORD pass[] = {0, 200, 206, 403, 408, 429, 500, 503, 599};
    const DWORD stop[] = {301, 400, 401, 404, 410, 499};
    for (DWORD s : pass)
        EXPECT_TRUE(retryable_status(s)) << s;
    for (DWORD s : stop)
        EXPECT_FALSE(retryable_status(s)) << s;
}

// The schedule of a fetch: which attempts are made, the waits between them
// (what the line shows and what the platform is asked to sleep, in the
// build's wait unit, alike), and what the fetch gives.
// A part's attempts go to the release API's address every second time when
// it has one ('a'), else to the part's own ('u').
TEST(fetch_with_waits, schedule_table)
{
    // Progress uses up no attempt and starts the waits over.
    const std::vector<outcome> eight(8, F500), progress = {F500, F500, P200, F500, F500, F500, F500, F500, F500};
    struct {
        const char *name;
        std::vector<outcome> attempts; // what each attempt gives, in order
        int result;
        std::vector<int> waits;
        DWORD last;
        const char *addresses;
        bool api = true; // the release API has a direct address
    } cases[] = {
        {"done at once", {D200}, 1, {}, 200, "u"},
        {"a status that earns no retry", {F404}, 0, {}, 404, "u"},
        {"retried until done", {F500, F0, D200}, 1, {3, 6}, 200, "uau"},
        {"retried until done, no direct address", {F500, F0, D200}, 1, {3, 6}, 200, "uuu", false},
        {"a retry ended by a status that earns none", {F500, F404}, 0, {3}, 404, "ua"},
        {"eight failures", eight, 0, {3, 6, 12, 20, 30, 45, 60}, 500, "uauauaua"},
        {"progress between failures", progress, 0, {3, 6, 3, 6, 12, 20, 30}, 500, "uauauauau"},
        {"a continuation refused is retried whatever its status", {R416, D200}, 1, {3}, 200, "ua"},
        {"a stop ends at once", {F500, S0}, 0, {3}, 0, "ua"},
    };
    for (auto &c : cases) {
        fake_platform fake;
        fake.wait_unit = 20; // a second of the waits as the test build counts it
        platform_scope use(fake);
        size_t made = 0;
        std::vector<int> shown;
        std::string addresses;
        DWORD last = 777;
        int r = fetch_with_waits(
            [&](int n, DWORD *answer) {
                EXPECT_EQ((int)made + 1, n) << c.name;
                char direct[k_url_bytes];
                DWORD api = 0;
                const char *url = attempt_address(k_part_url, n, direct, &api, c.api ? api_knows : api_does_not_know);
                addresses += url == direct ? 'a' : 'u';
                if (made == c.attempts.size()) {
                    ADD_FAILURE() << c.name << ": an attempt more than the table has";
                    return attempt_stop;
                }
                outcome o = c.attempts[made++];
                *answer = o.status;
                return o.got;
            },
            [&](DWORD answer, int seconds) {
                EXPECT_EQ(c.attempts[made - 1].status, answer) << c.name << ": the line names the last status";
                shown.push_back(seconds);
            },
            &last);
        EXPECT_EQ(c.result, r) << c.name;
        EXPECT_EQ(c.attempts.size(), made) << c.name;
        EXPECT_EQ(c.waits, shown) << c.name;
        EXPECT_EQ(slept_for(c.waits), fake.pauses) << c.name;
        EXPECT_EQ(c.last, last) << c.name;
        EXPECT_EQ(c.addresses, addresses) << c.name;
    }
}

// After a failed attempt: the schedule's wait, a longer one a busy server
// asked for, or the end of the attempts. The waits left after the first
// failure are 3+6+12+20+30+45+60 = 176 s; after the seventh only 60 s.
TEST(decide_wait, table)
{
    struct {
        int used, entry;
        long long asked;
        wait_decision decision;
        int seconds;
    } cases[] = {
        {1, 0, -1, wait_go, 3},
        {3, 2, -1, wait_go, 12},
        {7, 6, -1, wait_go, 60},
        {8, 7, -1, wait_spent},
        // Never less than the schedule's wait.
        {1, 0, 0, wait_go, 3},
        {1, 0, 2, wait_go, 3},
        {1, 0, 30, wait_go, 30},
        {1, 0, 176, wait_go, 176},
        {1, 0, 177, wait_busy},
        {7, 6, 60, wait_go, 60},
        {7, 6, 61, wait_busy},
        // After progress the waits start over, with fewer attempts left:
        // five attempts, before them 3+6+12+20+30 = 71 s.
        {3, 0, 71, wait_go, 71},
        {3, 0, 72, wait_busy},
        // The last attempt has no wait after it: any wait asked is past it.
        {8, 7, 0, wait_spent},
        {8, 7, 1, wait_busy},
    };
    for (auto &c : cases) {
        int seconds = -5;
        EXPECT_EQ(c.decision, decide_wait(c.used, c.entry, c.asked, &seconds))
            << "used " << c.used << " entry " << c.entry << " asked " << c.asked;
        if (c.decision == wait_go) {
            EXPECT_EQ(c.seconds, seconds) << "used " << c.used << " asked " << c.asked;
        }
    }
}

// A fetch whose answers ask for waits: each asked wait is shown and slept in
// the build's wait unit, like the schedule's; one past the rest ends it.
TEST(fetch_with_waits, retry_after_table)
{
    struct step {
        DWORD status;
        long long asked; // -1: no Retry-After
    };
    struct {
        const char *name;
        std::vector<step> attempts; // all fail but a last 200
        int result;
        std::vector<int> waits;
        int beyond;
    } cases[] = {
        {"a short wait asked", {{503, 40}, {200, -1}}, 1, {40}, 0},
        {"less than the schedule's", {{429, 1}, {503, 2}, {200, -1}}, 1, {3, 6}, 0},
        {"past the waits left", {{503, 177}}, 0, {}, 1},
        {"past the waits left later", {{503, -1}, {503, 100}, {429, 174}}, 0, {3, 100}, 1},
        {"the eighth asks for a wait",
         {{503, -1}, {503, -1}, {503, -1}, {503, -1}, {503, -1}, {503, -1}, {503, -1}, {503, 30}},
         0,
         {3, 6, 12, 20, 30, 45, 60},
         1},
    };
    for (auto &c : cases) {
        fake_platform fake;
        fake.wait_unit = 20;
        platform_scope use(fake);
        retry_ask ask;
        size_t made = 0;
        std::vector<int> shown;
        DWORD last = 0;
        int r = fetch_with_waits(
            [&](int, DWORD *answer) {
                EXPECT_EQ(-1, ask.asked) << c.name << ": each attempt starts with nothing asked";
                if (made == c.attempts.size()) {
                    ADD_FAILURE() << c.name << ": an attempt more than the table has";
                    return attempt_stop;
                }
                step s = c.attempts[made++];
                *answer = s.status;
                ask.asked = s.asked;
                return s.status == 200 ? attempt_done : attempt_failed;
            },
            [&](DWORD, int seconds) { shown.push_back(seconds); }, &last, &ask);
        EXPECT_EQ(c.result, r) << c.name;
        EXPECT_EQ(c.attempts.size(), made) << c.name;
        EXPECT_EQ(c.waits, shown) << c.name;
        EXPECT_EQ(slept_for(c.waits), fake.pauses) << c.name;
        EXPECT_EQ(c.beyond, ask.beyond) << c.name;
    }
}

} // namespace
