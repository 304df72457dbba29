#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net/net.h"
#include "net/retry.h"
#include <winhttp.h>
#include "support/fake_platform.h"

namespace
{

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
        std::vector<DWORD> slept;
        for (int seconds : c.waits)
            slept.push_back((DWORD)seconds * 20);
        EXPECT_EQ(slept, fake.pauses) << c.name;
        EXPECT_EQ(c.beyond, ask.beyond) << c.name;
    }
}

// Which errors end the attempts, what the user is told of each, and how the
// support log names them.
TEST(secure_failure, reason_and_log_table)
{
    const wchar_t *untrusted = L"its certificate is not trusted",
                  *dated = L"its certificate has expired or is not valid yet",
                  *other = L"its certificate names another host", *channel = L"the secure channel could not be set up";
    struct {
        DWORD error, flags;
        int secure;
        const wchar_t *reason; // NULL: not a secure failure
        const wchar_t *logged;
    } cases[] = {
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, 1, untrusted,
         L"ERROR_WINHTTP_SECURE_FAILURE (12175), certificate flags 0x00000008 "
         L"(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, 1, dated,
         L"ERROR_WINHTTP_SECURE_FAILURE (12175), certificate flags 0x00000020 "
         L"(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, 1, other,
         L"ERROR_WINHTTP_SECURE_FAILURE (12175), certificate flags 0x00000010 "
         L"(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)"},
        // A certificate nobody vouches for is named first, whatever else
        // is wrong with it.
        {ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, 1, untrusted,
         L"ERROR_WINHTTP_SECURE_FAILURE (12175), certificate flags 0x00000018 "
         L"(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)"},
        {ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, 1, dated,
         L"ERROR_WINHTTP_SECURE_FAILURE (12175), certificate flags 0x00000030 "
         L"(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)"},
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, 1, channel,
         L"ERROR_WINHTTP_SECURE_FAILURE (12175), certificate flags 0x80000000 "
         L"(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)"},
        // Without flags the error tells.
        {ERROR_WINHTTP_SECURE_FAILURE, 0, 1, untrusted, L"ERROR_WINHTTP_SECURE_FAILURE (12175)"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 0, 1, channel, L"ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157)"},
        {ERROR_WINHTTP_SECURE_INVALID_CA, 0, 1, untrusted, L"ERROR_WINHTTP_SECURE_INVALID_CA (12045)"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, 1, dated, L"ERROR_WINHTTP_SECURE_CERT_DATE_INVALID (12037)"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, 1, other, L"ERROR_WINHTTP_SECURE_CERT_CN_INVALID (12038)"},
        {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, 0, 1, untrusted, L"ERROR_WINHTTP_SECURE_CERT_REV_FAILED (12057)"},
        // No answer for other reasons: another attempt may well get one.
        {ERROR_WINHTTP_CANNOT_CONNECT, 0, 0, NULL, L"ERROR_WINHTTP_CANNOT_CONNECT (12029)"},
        {ERROR_WINHTTP_TIMEOUT, 0, 0, NULL, L"ERROR_WINHTTP_TIMEOUT (12002)"},
        {ERROR_WINHTTP_CONNECTION_ERROR, 0, 0, NULL, L"ERROR_WINHTTP_CONNECTION_ERROR (12030)"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, 0, NULL, L"ERROR_WINHTTP_NAME_NOT_RESOLVED (12007)"},
        {ERROR_WINHTTP_REDIRECT_FAILED, 0, 0, NULL, L"ERROR_WINHTTP_REDIRECT_FAILED (12156)"},
        {87, 0, 0, NULL, L"Windows error 87"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.secure, secure_failure(c.error)) << c.error;
        if (c.reason) {
            EXPECT_STREQ(c.reason, secure_reason(c.error, c.flags)) << c.error << " " << c.flags;
        }
        wchar_t words[640];
        error_words(c.error, c.flags, words, ARRAYSIZE(words));
        EXPECT_STREQ(c.logged, words);
    }
}

// The message names the host of the address that failed, and its reason.
TEST(secure_failure, message)
{
    http_answer got;
    memset(&got, 0, sizeof got);
    got.error = ERROR_WINHTTP_SECURE_FAILURE;
    got.cert_flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    result r = untrusted_failure("https://objects.example:8443/o/r/p.zip?x=1", &got);
    EXPECT_STREQ(L"The secure connection to objects.example could not be checked: its certificate names another "
                 L"host. A network that asks you to sign in first (in a hotel, an airport, a school) shows its own "
                 L"page instead: open a web browser, sign in, then run the setup again. A proxy or security program "
                 L"that inspects secure connections, or a wrong date and time on this computer, causes this too.",
                 r.message());
}

} // namespace
