#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net/proxy_sign_in.h"
#include <winhttp.h>
#include "support/fake_platform.h"

namespace
{

// The Credential Manager and the credential dialog, answered here: what is
// kept, what the person types, and every call.
class sign_in_platform : public fake_platform
{
  public:
    std::wstring kept_user, kept_password; // "" user: none kept
    int answers = 0;                       // the dialog: 1 answers, 0 cancels
    std::wstring typed_user, typed_password;
    int tick_remember = 0;
    std::vector<std::wstring> reads, asks, keeps;
    std::wstring asked_message;
    std::vector<bool> offered_remember; // the dialog showed its "remember" box

    int read_sign_in(const wchar_t *target, wchar_t *user, DWORD user_cap, wchar_t *password,
                     DWORD password_cap) override
    {
        reads.push_back(target);
        if (kept_user.empty())
            return 0;
        wcsncpy(user, kept_user.c_str(), user_cap);
        wcsncpy(password, kept_password.c_str(), password_cap);
        return 1;
    }
    int keep_sign_in(const wchar_t *target, const wchar_t *user, const wchar_t *password) override
    {
        keeps.push_back(std::wstring(target) + L"|" + user + L"|" + password);
        return 1;
    }
    int ask_sign_in(const wchar_t *target, const wchar_t *message, wchar_t *user, DWORD user_cap, wchar_t *password,
                    DWORD password_cap, int *remember) override
    {
        asks.push_back(target);
        asked_message = message;
        offered_remember.push_back(remember != NULL);
        if (remember)
            *remember = 0;
        if (!answers)
            return 0;
        wcsncpy(user, typed_user.c_str(), user_cap);
        wcsncpy(password, typed_password.c_str(), password_cap);
        if (remember)
            *remember = tick_remember;
        return 1;
    }
};

// The run's sign-in at a proxy, one request's tries and its last answer.
struct sign_in_run {
    proxy_sign_in s;
    int tried = 0;
    sign_in_answer a;
    explicit sign_in_run(const wchar_t *proxy)
    {
        sign_in_begin(&s, proxy);
    }
    ~sign_in_run()
    {
        sign_in_forget(&s);
    }
    int next(DWORD supported, int headless)
    {
        return next_sign_in(&s, &tried, supported, headless, &a);
    }
};

const DWORD k_windows_schemes = WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM;
const wchar_t k_target[] = L"VelmorinBuilder-Setup proxy proxy.school.example:3128";

// A 407 that offers Negotiate is answered first with the logged-on user's
// own credentials (no user, no password), without a look at the kept
// sign-ins and without the dialog.
TEST(proxy_sign_in, windows_sign_in_first)
{
    struct {
        DWORD supported;
        DWORD scheme;
    } cases[] = {
        {k_windows_schemes | WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_NEGOTIATE},
        {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NEGOTIATE},
        {WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_NTLM},
    };
    for (const auto &c : cases) {
        sign_in_platform fake;
        fake.kept_user = L"kept";
        fake.kept_password = L"kept-secret";
        fake.answers = 1;
        platform_scope scope(fake);
        sign_in_run run(L"proxy.school.example:3128");
        ASSERT_EQ(run.next(c.supported, 0), 1);
        EXPECT_EQ(run.a.step, sign_in_windows);
        EXPECT_EQ(run.a.scheme, c.scheme);
        EXPECT_EQ(run.a.user, nullptr);
        EXPECT_EQ(run.a.password, nullptr);
        EXPECT_TRUE(fake.reads.empty());
        EXPECT_TRUE(fake.asks.empty());
        EXPECT_TRUE(fake.keeps.empty());
    }
}

// The order of the answers to one request's 407s, in window mode and
// headless, and what each run keeps: Windows' sign-in where offered, the
// kept one, the dialog (window mode only), then none.
TEST(proxy_sign_in, order_table)
{
    struct {
        const char *name;
        DWORD supported;
        int headless;
        const wchar_t *kept_user; // "" none kept
        int answers;              // the dialog answers
        int tick_remember;
        std::vector<int> steps; // the answers given, in order, until none is left
        size_t reads, asks;
    } cases[] = {
        {"basic, kept, window", WINHTTP_AUTH_SCHEME_BASIC, 0, L"kept", 1, 0, {sign_in_remembered, sign_in_asked}, 1, 1},
        {"basic, kept, headless", WINHTTP_AUTH_SCHEME_BASIC, 1, L"kept", 1, 0, {sign_in_remembered}, 1, 0},
        {"basic, none kept, headless", WINHTTP_AUTH_SCHEME_BASIC, 1, L"", 1, 0, {}, 1, 0},
        {"basic, none kept, cancelled", WINHTTP_AUTH_SCHEME_BASIC, 0, L"", 0, 0, {}, 1, 1},
        {"ntlm and basic, none kept, window",
         WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_BASIC,
         0,
         L"",
         1,
         0,
         {sign_in_windows, sign_in_asked},
         1,
         1},
        {"negotiate, kept, headless", k_windows_schemes, 1, L"kept", 0, 0, {sign_in_windows, sign_in_remembered}, 1, 0},
        {"nothing the setup speaks", 0, 0, L"kept", 1, 0, {}, 0, 0},
    };
    for (const auto &c : cases) {
        sign_in_platform fake;
        fake.kept_user = c.kept_user;
        fake.kept_password = L"kept-secret";
        fake.answers = c.answers;
        fake.typed_user = L"typed";
        fake.typed_password = L"typed-secret";
        platform_scope scope(fake);
        sign_in_run run(L"proxy.school.example:3128");
        std::vector<int> steps;
        while (run.next(c.supported, c.headless)) {
            steps.push_back(run.a.step);
            if (run.a.step == sign_in_remembered) {
                EXPECT_STREQ(run.a.user, L"kept") << c.name;
                EXPECT_STREQ(run.a.password, L"kept-secret") << c.name;
            }
            if (run.a.step == sign_in_asked) {
                EXPECT_STREQ(run.a.user, L"typed") << c.name;
                EXPECT_STREQ(run.a.password, L"typed-secret") << c.name;
            }
            ASSERT_LT(steps.size(), 4u) << c.name;
        }
        EXPECT_EQ(steps, c.steps) << c.name;
        EXPECT_EQ(fake.reads.size(), c.reads) << c.name;
        EXPECT_EQ(fake.asks.size(), c.asks) << c.name;
        for (const auto &t : fake.reads) {
            EXPECT_EQ(t, k_target) << c.name;
        }
        for (const auto &t : fake.asks) {
            EXPECT_EQ(t, k_target) << c.name;
        }
        EXPECT_TRUE(fake.keeps.empty()) << c.name;
    }
}

// The dialog names the proxy; an answer the proxy took is kept when the
// person ticked "remember", under the proxy's name, and answers the run's
// later requests first, without asking again.
TEST(proxy_sign_in, asked_answer_kept_and_used_again)
{
    struct {
        int tick_remember;
        int accepted;
        size_t keeps;
    } cases[] = {{1, 1, 1}, {0, 1, 0}, {1, 0, 0}};
    for (const auto &c : cases) {
        sign_in_platform fake;
        fake.answers = 1;
        fake.typed_user = L"ada";
        fake.typed_password = L"s3cret";
        fake.tick_remember = c.tick_remember;
        platform_scope scope(fake);
        sign_in_run run(L"proxy.school.example:3128");
        ASSERT_EQ(run.next(WINHTTP_AUTH_SCHEME_BASIC, 0), 1);
        EXPECT_EQ(run.a.step, sign_in_asked);
        EXPECT_EQ(run.a.scheme, (DWORD)WINHTTP_AUTH_SCHEME_BASIC);
        EXPECT_NE(fake.asked_message.find(L"proxy.school.example:3128"), std::wstring::npos);
        sign_in_outcome(&run.s, run.a.step, c.accepted);
        ASSERT_EQ(fake.keeps.size(), c.keeps);
        if (c.keeps) {
            EXPECT_EQ(fake.keeps[0], std::wstring(k_target) + L"|ada|s3cret");
        }
        run.tried = 0; // the run's next request
        int more = run.next(WINHTTP_AUTH_SCHEME_BASIC, 0);
        if (c.accepted) {
            ASSERT_EQ(more, 1);
            EXPECT_EQ(run.a.step, sign_in_asked);
            EXPECT_STREQ(run.a.password, L"s3cret");
        } else {
            EXPECT_EQ(more, 0); // asked once a run
        }
        EXPECT_EQ(fake.asks.size(), 1u);
    }
}

// A proxy WinHTTP did not name (the system's automatic proxy): a sign-in
// kept for it would go to whatever proxy asks on the next network, so none
// is read or kept, and the dialog offers no box to remember.
TEST(proxy_sign_in, a_proxy_of_unknown_address_gets_no_remembered_sign_in)
{
    sign_in_platform fake;
    fake.kept_user = L"ada";
    fake.kept_password = L"kept";
    fake.answers = 1;
    fake.typed_user = L"ada";
    fake.typed_password = L"typed";
    fake.tick_remember = 1;
    platform_scope scope(fake);
    sign_in_run run(L"");
    ASSERT_EQ(run.next(WINHTTP_AUTH_SCHEME_BASIC, 0), 1);
    EXPECT_EQ(run.a.step, sign_in_asked);
    EXPECT_STREQ(run.a.password, L"typed");
    sign_in_outcome(&run.s, run.a.step, 1);
    EXPECT_TRUE(fake.reads.empty());
    EXPECT_TRUE(fake.keeps.empty());
    EXPECT_EQ(fake.offered_remember, std::vector<bool>{false});
    EXPECT_NE(fake.asked_message.find(L"The proxy of this network asks who you are"), std::wstring::npos);

    sign_in_run headless(L"");
    EXPECT_EQ(headless.next(WINHTTP_AUTH_SCHEME_BASIC, 1), 0);
    EXPECT_STREQ(sign_in_failure(&headless.s, 1).message(),
                 L"The proxy of this network asks who you are, and Windows did not say which proxy it is, so the "
                 L"setup keeps no sign-in for it. Run the setup in window mode (without --cli) to sign in there, or "
                 L"ask your network's administrator.");
    EXPECT_EQ(fake.reads.size(), 0u);
}

// What a run that no answer got through ends with.
TEST(proxy_sign_in, failure_messages)
{
    struct {
        int headless;
        const wchar_t *kept_user;
        const wchar_t *message;
    } cases[] = {
        {1, L"",
         L"The proxy p:3128 asks who you are, and no sign-in for it is remembered on this computer. Run the setup "
         L"once in window mode (without --cli) and sign in there with \"Remember my credentials\" ticked; later runs "
         L"use that sign-in."},
        {1, L"kept",
         L"The proxy p:3128 refused the remembered sign-in. Run the setup once in window mode (without --cli) to "
         L"sign in again, or ask your network's administrator."},
        {0, L"",
         L"The proxy p:3128 refused the sign-in. Check the user name and password of your school's or office's "
         L"network (or ask its administrator), then run the setup again and sign in."},
    };
    for (const auto &c : cases) {
        sign_in_platform fake;
        fake.kept_user = c.kept_user;
        fake.kept_password = L"x";
        platform_scope scope(fake);
        sign_in_run run(L"p:3128");
        while (run.next(WINHTTP_AUTH_SCHEME_BASIC, c.headless))
            sign_in_outcome(&run.s, run.a.step, 0);
        result r = sign_in_failure(&run.s, c.headless);
        EXPECT_STREQ(r.message(), c.message);
    }
}

} // namespace
