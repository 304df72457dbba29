/*
 * Checks how a failed WinHTTP request is sorted and put into words. The table test passes each
 * error code and its certificate flags through secure_failure, secure_reason and error_words, so
 * one row ties together the verdict, the user's reason and the log text. The second test fills an
 * http_answer by hand, hands it with an address to untrusted_failure and compares the whole
 * message built from them.
 */
#include <gtest/gtest.h>
#include <string>
#include "net/net.h"
#include <winhttp.h>

namespace
{

// Which errors end the attempts, what the user is told of each, and how the
// support log names them.
TEST(secure_failure, reason_and_log_table)
{
    // The exact texts secure_reason must return. The message test below spells out the text of
    // other once more, so a new wording has to be made in both places.
    const wchar_t *untrusted = L"its certificate is not trusted",
                  *dated = L"its certificate has expired or is not valid yet",
                  *other = L"its certificate names another host", *channel = L"the secure channel could not be set up";
    // When several flags are set, the reason follows a fixed rank: authority, then date, then
    // name. The log instead lists the flags from the lowest bit up, so 0x30 is logged with
    // CN_INVALID first although the date is the reason. With no flags the log leaves out the
    // certificate part, and a code without a known name, such as 87, is logged by its number.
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
        // Compared for equality, so a secure failure has to give exactly 1, not just some nonzero
        // value.
        EXPECT_EQ(c.secure, secure_failure(c.error)) << c.error;
        // Rows with a NULL reason leave open what secure_reason gives for errors that are not
        // secure failures.
        if (c.reason) {
            EXPECT_STREQ(c.reason, secure_reason(c.error, c.flags)) << c.error << " " << c.flags;
        }
        wchar_t words[640];
        // The size is passed in characters; sizeof would give twice as many, as a wchar_t takes
        // two bytes on Windows.
        error_words(c.error, c.flags, words, ARRAYSIZE(words));
        EXPECT_STREQ(c.logged, words);
    }
}

// The message names the host of the address that failed, and its reason.
TEST(secure_failure, message)
{
    http_answer got;
    // Every field the test does not set is zero, so the message can rest only on the error, the
    // flags and the address.
    memset(&got, 0, sizeof got);
    got.error = ERROR_WINHTTP_SECURE_FAILURE;
    got.cert_flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    // The port, path and query are there to be dropped: only objects.example may appear in the
    // message. The flag matters too, since the same error without flags would give the untrusted
    // reason.
    result r = untrusted_failure("https://objects.example:8443/o/r/p.zip?x=1", &got);
    EXPECT_STREQ(L"The secure connection to objects.example could not be checked: its certificate names another "
                 L"host. A network that asks you to sign in first (in a hotel, an airport, a school) shows its own "
                 L"page instead: open a web browser, sign in, then run the setup again. A proxy or security program "
                 L"that inspects secure connections, or a wrong date and time on this computer, causes this too.",
                 r.message());
}

} // namespace
