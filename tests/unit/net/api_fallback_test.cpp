// The release API's fall-back: which address an attempt goes to, the Accept
// header it asks with, and the answers that end the attempts.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <windows.h>
#include <winhttp.h>
#include "net/api_fallback.h"

namespace
{

const char k_link[] = "https://releases.example/o/r/releases/download/1.0/velmorin-setup.txt";
int g_asked;

int api_knows(const char *, char *out, DWORD *status)
{
    g_asked++;
    strcpy(out, "https://objects.example/velmorin-setup.txt");
    *status = 200;
    return 1;
}

int api_does_not_know(const char *, char *, DWORD *status)
{
    g_asked++;
    *status = 404;
    return 0;
}

// The API is asked only when the caller's rule says so, and its direct
// address alone is asked for the file's bytes.
TEST(api_address, table)
{
    struct {
        const char *name;
        int via_api;
        int (*link_for)(const char *, char *, DWORD *);
        const char *address;
        const wchar_t *accept; // NULL: none
        DWORD answer;          // the API's status (777: untouched)
        int asked;
    } cases[] = {
        {"not the API's turn", 0, api_knows, k_link, NULL, 777, 0},
        {"the API has a direct address", 1, api_knows, "https://objects.example/velmorin-setup.txt",
         L"application/octet-stream", 200, 1},
        {"the API has none", 1, api_does_not_know, k_link, NULL, 404, 1},
    };
    for (auto &c : cases) {
        g_asked = 0;
        char direct[k_url_bytes];
        DWORD answer = 777;
        const char *url = api_address(k_link, c.via_api, direct, &answer, c.link_for);
        EXPECT_STREQ(c.address, url) << c.name;
        const wchar_t *accept = api_accept(url, direct);
        EXPECT_EQ(std::wstring(c.accept ? c.accept : L"(none)"), std::wstring(accept ? accept : L"(none)")) << c.name;
        EXPECT_EQ(c.answer, answer) << c.name;
        EXPECT_EQ(c.asked, g_asked) << c.name;
    }
}

// Only a secure connection that could not be checked, with no answer, ends
// the attempts; its failure is the one the user is told of.
TEST(secure_stop, table)
{
    struct {
        DWORD status, error;
        int stops;
    } cases[] = {
        {0, ERROR_WINHTTP_SECURE_FAILURE, 1}, {0, ERROR_WINHTTP_SECURE_INVALID_CA, 1}, {0, ERROR_WINHTTP_TIMEOUT, 0},
        {0, ERROR_WINHTTP_CANNOT_CONNECT, 0}, {500, ERROR_WINHTTP_SECURE_FAILURE, 0},
    };
    for (auto &c : cases) {
        http_answer got;
        memset(&got, 0, sizeof got);
        got.status = c.status;
        got.error = c.error;
        result stop;
        EXPECT_EQ(c.stops, secure_stop(k_link, &got, &stop)) << c.status << " " << c.error;
        EXPECT_EQ(c.stops == 1, stop.failed()) << c.status << " " << c.error;
        if (c.stops) {
            EXPECT_STREQ(untrusted_failure(k_link, &got).message(), stop.message()) << c.error;
        }
    }
}

} // namespace
