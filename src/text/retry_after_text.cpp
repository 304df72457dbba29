// The readers of a Retry-After header and of HTTP dates
// (text/retry_after_text.h).
#include "text/retry_after_text.h"
#include <string.h>
#include "text/parse.h"

static const char *const k_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const k_days[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
static const char *const k_long_days[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                           "Friday", "Saturday", "Sunday"};

// A text of fixed fields, read left to right.
struct reader {
    const char *p;

    int lit(const char *s)
    {
        size_t n = strlen(s);
        if (strncmp(p, s, n) != 0)
            return 0;
        p += n;
        return 1;
    }
    // Exactly n decimal digits.
    int digits(int n, int *out)
    {
        const char *after = read_digits(p, n, out);
        if (!after)
            return 0;
        p = after;
        return 1;
    }
    // One of the names (case matters: the forms spell them so); its index.
    int name(const char *const *names, int count, int *out)
    {
        for (int i = 0; i < count; i++)
            if (lit(names[i])) {
                *out = i;
                return 1;
            }
        return 0;
    }
    // "HH:MM:SS" within a day (a leap second's 60 taken as given).
    int clock(int *seconds)
    {
        int h, m, s;
        if (!digits(2, &h) || !lit(":") || !digits(2, &m) || !lit(":") || !digits(2, &s) || h > 23 || m > 59 || s > 60)
            return 0;
        *seconds = h * 3600 + m * 60 + s;
        return 1;
    }
};

static int leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int month_days(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leap(year) ? 29 : days[month];
}

// Days from 1970-01-01 to the first of the month (year >= 1970).
static unsigned long long days_before(int year, int month)
{
    unsigned long long days = 0;
    for (int y = 1970; y < year; y++)
        days += leap(y) ? 366 : 365;
    for (int m = 0; m < month; m++)
        days += (unsigned long long)month_days(year, m);
    return days;
}

static int to_seconds(int year, int month, int day, int seconds, unsigned long long *when)
{
    if (year < 1970 || day < 1 || day > month_days(year, month))
        return 0;
    *when = (days_before(year, month) + (unsigned long long)(day - 1)) * 86400ULL + (unsigned long long)seconds;
    return 1;
}

// The year of a time, for placing a two-digit year.
static int year_of(unsigned long long now)
{
    unsigned long long days = now / 86400;
    int year = 1970;
    // Bounded: a year past 9999 is no date a server sends.
    while (year < 9999 && days >= (unsigned long long)(leap(year) ? 366 : 365)) {
        days -= leap(year) ? 366 : 365;
        year++;
    }
    return year;
}

int http_date_read(const char *text, unsigned long long now, unsigned long long *when)
{
    reader r = {text};
    int weekday, day, month, year, seconds;
    if (r.name(k_long_days, 7, &weekday) && r.lit(", ")) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
        int yy;
        if (!r.digits(2, &day) || !r.lit("-") || !r.name(k_months, 12, &month) || !r.lit("-") || !r.digits(2, &yy) ||
            !r.lit(" ") || !r.clock(&seconds) || !r.lit(" GMT") || *r.p)
            return 0;
        int current = year_of(now);
        year = current - current % 100 + yy;
        if (year > current + 50)
            year -= 100;
        return to_seconds(year, month, day, seconds, when);
    }
    r.p = text;
    if (!r.name(k_days, 7, &weekday))
        return 0;
    if (r.lit(", ")) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
        if (!r.digits(2, &day) || !r.lit(" ") || !r.name(k_months, 12, &month) || !r.lit(" ") || !r.digits(4, &year) ||
            !r.lit(" ") || !r.clock(&seconds) || !r.lit(" GMT") || *r.p)
            return 0;
        return to_seconds(year, month, day, seconds, when);
    }
    // asctime: "Sun Nov  6 08:49:37 1994", the day padded with a space.
    if (!r.lit(" ") || !r.name(k_months, 12, &month) || !r.lit(" "))
        return 0;
    if (r.lit(" ")) {
        if (!r.digits(1, &day))
            return 0;
    } else if (!r.digits(2, &day))
        return 0;
    if (!r.lit(" ") || !r.clock(&seconds) || !r.lit(" ") || !r.digits(4, &year) || *r.p)
        return 0;
    return to_seconds(year, month, day, seconds, when);
}

static int blank(char c)
{
    return c == ' ' || c == '\t';
}

int retry_after_read(const char *text, unsigned long long now, unsigned long long *seconds)
{
    while (blank(*text))
        text++;
    size_t n = strlen(text);
    while (n > 0 && blank(text[n - 1]))
        n--;
    char value[64];
    if (n == 0 || n >= sizeof value)
        return 0;
    memcpy(value, text, n);
    value[n] = 0;
    if (value[0] >= '0' && value[0] <= '9') {
        // delta-seconds: digits only; a number past the cap reads as the cap.
        unsigned long long v = 0;
        for (size_t i = 0; i < n; i++) {
            if (value[i] < '0' || value[i] > '9')
                return 0;
            if (v < k_retry_after_max)
                v = v * 10 + (unsigned long long)(value[i] - '0');
        }
        *seconds = v < k_retry_after_max ? v : k_retry_after_max;
        return 1;
    }
    unsigned long long when;
    if (!http_date_read(value, now, &when))
        return 0;
    unsigned long long ahead = when > now ? when - now : 0;
    *seconds = ahead < k_retry_after_max ? ahead : k_retry_after_max;
    return 1;
}
