// The reader of a busy server's Retry-After and of the HTTP dates it and the
// answer's Date carry. The input is split at its first NUL: before it the
// header's value, after it a Date to count from.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <time.h>
#include "text/retry_after_text.h"

static const char *const k_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t nul = in.find('\0');
    std::string value = in.substr(0, nul);
    std::string date = nul == std::string::npos ? std::string() : in.substr(nul + 1);

    unsigned long long now = 1798916400ULL, sent = 0;
    if (http_date_read(date.c_str(), now, &sent))
        now = sent;
    unsigned long long seconds = 0;
    if (retry_after_read(value.c_str(), now, &seconds) && seconds > k_retry_after_max)
        __builtin_trap();

    // A date read is a real moment: written again as IMF-fixdate it reads as
    // the same one.
    unsigned long long when = 0;
    if (http_date_read(value.c_str(), now, &when)) {
        time_t t = (time_t)when;
        struct tm g;
        if (!gmtime_r(&t, &g))
            __builtin_trap();
        char again[64];
        snprintf(again, sizeof again, "%s, %02d %s %04d %02d:%02d:%02d GMT", k_days[g.tm_wday], g.tm_mday,
                 k_months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
        unsigned long long back = 0;
        // A leap second's :60 is the next second's moment.
        if (g.tm_year + 1900 <= 9999 && (!http_date_read(again, now, &back) || back != when))
            __builtin_trap();
    }
    return 0;
}
