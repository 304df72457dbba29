/*
 * Pins down how proxy_for_https reads a Windows proxy list and writes one host:port into the
 * caller's buffer. An https= entry or a plain one serves, an entry for another scheme does not,
 * and a missing port becomes 80. The result is 1 or 0, and on 0 the buffer must hold an empty
 * string.
 */
#include <gtest/gtest.h>
#include "text/proxy_text.h"

namespace
{

// The proxy an https request takes from the lists Windows' settings hold.
TEST(proxy_text, for_https_table)
{
    struct {
        const char *list;
        int ok;
        const char *proxy;
    } cases[] = {
        {"proxy.school.example:8080", 1, "proxy.school.example:8080"},
        {"127.0.0.1:3128", 1, "127.0.0.1:3128"},
        {"proxy.school.example", 1, "proxy.school.example:80"},
        {"http://proxy.school.example:3128/", 1, "proxy.school.example:3128"},
        {"http=web:80;https=secure:8443;ftp=files:21", 1, "secure:8443"},
        {"http=web:80 https=secure:8443", 1, "secure:8443"},
        {"https=http://secure:8443", 1, "secure:8443"},
        {"http=web:80;plain:3128", 1, "plain:3128"},
        {"first:1;second:2", 1, "first:1"},
        {"[::1]:3128", 1, "[::1]:3128"},
        {"[::1]", 1, "[::1]:80"},
        {"  ; proxy:3128 ;", 1, "proxy:3128"},
        {"http=web:80;ftp=files:21", 0, ""}, // https goes direct
        {"", 0, ""},
        {"user:secret@proxy:3128", 0, ""},
        {"proxy:", 0, ""},
        {":3128", 0, ""},
        {"proxy:65536", 0, ""},
        {"proxy:0", 0, ""},
        {"proxy:80a", 0, ""},
        {"https=", 0, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(proxy_for_https(c.list, out, sizeof out), c.ok) << c.list;
        EXPECT_STREQ(out, c.proxy) << c.list;
    }
}

// A name that does not fit is refused whole, never cut.
TEST(proxy_text, name_that_does_not_fit)
{
    char out[12];
    EXPECT_EQ(proxy_for_https("proxy:3128", out, sizeof out), 1);
    EXPECT_STREQ(out, "proxy:3128");
    // 12 characters leave no room for the NUL in 12 bytes.
    EXPECT_EQ(proxy_for_https("proxy.s:3128", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // The added port counts against the size: proxy12 becomes proxy12:80, 10 characters and a NUL,
    // which fills 11 bytes, while proxy123 would need 12.
    EXPECT_EQ(proxy_for_https("proxy12", out, 11), 1);
    EXPECT_EQ(proxy_for_https("proxy123", out, 11), 0);
}

} // namespace
