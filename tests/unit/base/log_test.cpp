#include <gtest/gtest.h>
#include <string>
#include "base/log.h"

namespace
{

// Addresses go into the log without what may be a secret: user information
// (a proxy's or a mirror's credentials) and the query (release API tokens).
TEST(log_address, drops_user_information_query_and_fragment)
{
    struct {
        const char *url;
        const wchar_t *shown;
    } cases[] = {
        {"https://releases.example/Velmorin/a.zip", L"https://releases.example/Velmorin/a.zip"},
        {"https://user:secret@releases.example/a.zip", L"https://releases.example/a.zip"},
        {"https://a@b@releases.example:8443/a.zip?x=1", L"https://releases.example:8443/a.zip"},
        {"https://releases.example/a.zip?token=s3cret&x=1", L"https://releases.example/a.zip"},
        {"https://releases.example/a.zip#part", L"https://releases.example/a.zip"},
        // An '@' in the path or the query is no user information.
        {"https://releases.example/@me/a.zip?who=x@y", L"https://releases.example/@me/a.zip"},
        {"https://releases.example?token=1", L"https://releases.example"},
        {"https://caf\xc3\xa9.example/a", L"https://caf\u00e9.example/a"},
        {"https://bad\xff.example/a", L"(an address that is not UTF-8)"},
    };
    for (auto &c : cases) {
        wchar_t out[1024];
        log_address(c.url, out);
        EXPECT_STREQ(c.shown, out) << c.url;
    }
}

} // namespace
