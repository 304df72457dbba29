#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "install/install.h"
#include "support/fs.h"

namespace
{

// What one attempt gives: its result and the answer's status.
struct outcome {
    attempt_result got;
    DWORD status;
};

const outcome D200 = {attempt_done, 200}, F0 = {attempt_failed, 0}, F404 = {attempt_failed, 404},
              F500 = {attempt_failed, 500}, P200 = {attempt_progressed, 200}, R416 = {attempt_retry, 416};

// The schedule of a fetch: which attempts are made, the waits between them
// (what the line shows and what is slept alike), and what the fetch gives.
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
    } cases[] = {
        {"done at once", {D200}, 1, {}, 200},
        {"a status that earns no retry", {F404}, 0, {}, 404},
        {"retried until done", {F500, F0, D200}, 1, {3, 6}, 200},
        {"a retry ended by a status that earns none", {F500, F404}, 0, {3}, 404},
        {"eight failures", eight, 0, {3, 6, 12, 20, 30, 45, 60}, 500},
        {"progress between failures", progress, 0, {3, 6, 3, 6, 12, 20, 30}, 500},
        {"a continuation refused is retried whatever its status", {R416, D200}, 1, {3}, 200},
    };
    for (auto &c : cases) {
        size_t made = 0;
        std::vector<int> shown, slept;
        DWORD last = 777;
        int r = fetch_with_waits(
            [&](int n, DWORD *answer) {
                EXPECT_EQ((int)made + 1, n) << c.name;
                if (made == c.attempts.size()) {
                    ADD_FAILURE() << c.name << ": an attempt more than the table has";
                    *answer = 404;
                    return attempt_failed;
                }
                outcome o = c.attempts[made++];
                *answer = o.status;
                return o.got;
            },
            [&](DWORD answer, int seconds) {
                EXPECT_EQ(c.attempts[made - 1].status, answer) << c.name << ": the line names the last status";
                shown.push_back(seconds);
            },
            &last, [&](int seconds) { slept.push_back(seconds); });
        EXPECT_EQ(c.result, r) << c.name;
        EXPECT_EQ(c.attempts.size(), made) << c.name;
        EXPECT_EQ(c.waits, shown) << c.name;
        EXPECT_EQ(c.waits, slept) << c.name;
        EXPECT_EQ(c.last, last) << c.name;
    }
}

} // namespace
