#include <gtest/gtest.h>
#include "text/retry_after_text.h"

namespace
{

// 2027-01-02 19:00:00 UTC, a Saturday: the time of the answers below.
const unsigned long long k_now = 1798916400ULL;

// The three forms of an HTTP-date, and what is not one.
TEST(http_date, read_table)
{
    struct {
        const char *text;
        int ok;
        unsigned long long when;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1, 784111777ULL},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 1, 784111777ULL},
        {"Sun Nov  6 08:49:37 1994", 1, 784111777ULL},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 1, 0},
        {"Sat, 02 Jan 2027 19:00:00 GMT", 1, k_now},
        {"Saturday, 02-Jan-27 19:00:00 GMT", 1, k_now},
        {"Sat Jan  2 19:00:00 2027", 1, k_now},
        {"Fri Dec 31 23:59:59 1999", 1, 946684799ULL},
        {"Tue, 29 Feb 2028 12:00:00 GMT", 1, 1835438400ULL},
        // A two-digit year stays within 50 years ahead of now: 76 is 2076,
        // 78 is 1978.
        {"Wednesday, 01-Jan-76 00:00:00 GMT", 1, 3345062400ULL},
        {"Sunday, 01-Jan-78 00:00:00 GMT", 1, 252460800ULL},
        {"Sun, 29 Feb 2027 12:00:00 GMT", 0},  // no such day
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},  // no such hour
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0},  // only GMT
        {"Sun, 6 Nov 1994 08:49:37 GMT", 0},   // the day has two digits
        {"sun, 06 nov 1994 08:49:37 GMT", 0},  // names as the forms spell them
        {"Sun, 06 Nov 1994 08:49:37 GMT ", 0}, // nothing after it
        {"Sun, 06 Nov 1969 08:49:37 GMT", 0},  // before 1970
        {"Sun Nov 06 08:49:37 1994", 1, 784111777ULL},
        {"Sun Nov 6 08:49:37 1994", 0},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", 0},
        {"", 0},
    };
    for (auto &c : cases) {
        unsigned long long when = 12345;
        EXPECT_EQ(c.ok, http_date_read(c.text, k_now, &when)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.when, when) << c.text;
        }
    }
}

// What a Retry-After asks, in seconds from the answer's time.
TEST(retry_after, read_table)
{
    struct {
        const char *text;
        int ok;
        unsigned long long seconds;
    } cases[] = {
        {"120", 1, 120},
        {"0", 1, 0},
        {" 30\t", 1, 30},
        {"007", 1, 7},
        // More than a year reads as a year: it ends the attempts all the
        // same, and no sum overflows.
        {"99999999999999999999999999", 1, k_retry_after_max},
        {"31622401", 1, k_retry_after_max},
        {"Sat, 02 Jan 2027 19:01:40 GMT", 1, 100},
        {"Saturday, 02-Jan-27 20:00:00 GMT", 1, 3600},
        {"Sat Jan  2 19:00:05 2027", 1, 5},
        // A date that has passed asks for no wait.
        {"Sat, 02 Jan 2027 18:00:00 GMT", 1, 0},
        {"Sat, 02 Jan 2027 19:00:00 GMT", 1, 0},
        {"-5", 0},
        {"1.5", 0},
        {"12 s", 0},
        {"", 0},
        {"   ", 0},
        {"tomorrow", 0},
        {"0x10", 0},
    };
    for (auto &c : cases) {
        unsigned long long seconds = 12345;
        EXPECT_EQ(c.ok, retry_after_read(c.text, k_now, &seconds)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.seconds, seconds) << c.text;
        }
    }
}

} // namespace
