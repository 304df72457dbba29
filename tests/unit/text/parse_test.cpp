/*
 * Runs table cases through small text readers: 64-digit checksums, decimal numbers, digits of a
 * fixed count, numbers as scanf takes them, and lines. The readers that return a pointer give the
 * place after what they took, or null for a refusal, and a refused read must leave its output
 * alone; so the cases preset the output with a marker and check both. take_line instead moves the
 * caller's position and answers 1 or 0.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include "text/parse.h"

namespace
{

const std::string H64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the checks of 64 hex digits take: lower case only, exactly where the
// caller asks; the wide form (file names) reads alike.
TEST(parse, hex64)
{
    struct {
        const char *what;
        std::string text;
        int ok;
    } cases[] = {
        {"64 digits", H64, 1},
        {"63 digits", H64.substr(0, 63), 0},
        {"65 digits: the first 64 are taken", H64 + "a", 1},
        {"an upper-case digit", H64.substr(0, 10) + "A" + H64.substr(11), 0},
        {"a letter past f", H64.substr(0, 63) + "g", 0},
        {"a blank inside", H64.substr(0, 20) + " " + H64.substr(21), 0},
        {"empty", "", 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.ok, hex64_at(c.text.c_str())) << c.what;
        // Each character is widened by itself, which is enough because the cases are plain ASCII.
        std::wstring wide(c.text.begin(), c.text.end());
        EXPECT_EQ(c.ok, hex64_at(wide.c_str())) << c.what;
        // The marker shows that a refusal writes nothing, not even the digits that were good
        // before the bad one.
        char out[k_sha256_text] = "untouched";
        const char *after = take_hex64(c.text.c_str(), out);
        EXPECT_EQ(c.ok ? c.text.c_str() + 64 : nullptr, after) << c.what;
        EXPECT_STREQ(c.ok ? c.text.substr(0, 64).c_str() : "untouched", out) << c.what;
        char wout[k_sha256_text] = "untouched";
        const wchar_t *wafter = take_hex64(wide.c_str(), wout);
        EXPECT_EQ(c.ok ? wide.c_str() + 64 : nullptr, wafter) << c.what;
        EXPECT_STREQ(out, wout) << c.what;
    }
    for (unsigned c = 0; c < 256; c++)
        EXPECT_EQ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), hex_digit(c)) << c;
    EXPECT_EQ(0, hex_digit(0x100 + '0')) << "a wide character is no digit for its low byte";
    // Null text gives null back, so a step can be handed the result of a failed one; the null
    // output shows that nothing is written then.
    EXPECT_EQ(nullptr, take_hex64((const char *)nullptr, nullptr));
}

// Decimal numbers: where the digits end, the value, and the two rules.
TEST(parse, read_decimal)
{
    // Rows with used -1 leave value out, since the marker 12345 is expected for them instead. "42
    // x" must give text + 2 and 42; what follows the digits is the caller's matter.
    struct {
        const char *text;
        int rules;
        int used; // characters taken, or -1 for a refusal
        unsigned long long value;
    } cases[] = {
        {"0", decimal_any, 1, 0},
        {"42", decimal_any, 2, 42},
        {"42 x", decimal_any, 2, 42},
        {"007", decimal_any, 3, 7},
        {"007", decimal_canonical, -1},
        {"0", decimal_canonical, 1, 0},
        {"0 7", decimal_canonical, 1, 0},
        {"10", decimal_canonical, 2, 10},
        {"18446744073709551615", decimal_any, 20, 18446744073709551615ull},
        {"18446744073709551615", decimal_canonical, 20, 18446744073709551615ull},
        {"18446744073709551616", decimal_any, -1},
        {"99999999999999999999", decimal_any, -1},
        {"", decimal_any, -1},
        {"x1", decimal_any, -1},
        {"+1", decimal_any, -1},
        {"-1", decimal_any, -1},
        {" 1", decimal_any, -1},
    };
    for (auto &c : cases) {
        unsigned long long v = 12345;
        const char *after = read_decimal(c.text, c.text + strlen(c.text), &v, c.rules);
        EXPECT_EQ(c.used < 0 ? nullptr : c.text + c.used, after) << c.text << " " << c.rules;
        EXPECT_EQ(c.used < 0 ? 12345 : c.value, v) << c.text << " " << c.rules;
    }
    // The end bounds the digits: "123" read up to its second character.
    unsigned long long v = 0;
    // With the end at t + 2 the 3 is out of reach, so the value is 12 and not 123.
    const char *t = "123";
    EXPECT_EQ(t + 2, read_decimal(t, t + 2, &v, decimal_any));
    EXPECT_EQ(12u, v);
    EXPECT_EQ(nullptr, read_decimal(t, t, &v, decimal_any)) << "nothing left";
    EXPECT_EQ(nullptr, read_decimal(nullptr, nullptr, &v, decimal_any)) << "a failed step before";
}

// Exactly n digits, for dates.
TEST(parse, read_digits)
{
    // Further digits are no error: "123" with n 2 gives 12 and points at the 3. Too few are one,
    // so "6" and "6 " are refused.
    struct {
        const char *text;
        int n;
        int ok;
        int value;
    } cases[] = {
        {"06", 2, 1, 6}, {"1994", 4, 1, 1994}, {"123", 2, 1, 12}, {"6", 2, 0}, {"6 ", 2, 0}, {"a1", 2, 0}, {"", 1, 0},
    };
    for (auto &c : cases) {
        int v = -1;
        const char *after = read_digits(c.text, c.n, &v);
        EXPECT_EQ(c.ok ? c.text + c.n : nullptr, after) << c.text;
        EXPECT_EQ(c.ok ? c.value : -1, v) << c.text;
    }
}

// scanf's %llu, as the setup list's part lines are read: the same answers as
// the C library's own.
TEST(parse, scan_decimal)
{
    // A minus negates modulo 2 to the 64th, so -1 gives 18446744073709551615. A number too large
    // stops at that same value, with or without a minus, and its digits still count as taken: 21
    // characters for the minus and twenty nines.
    struct {
        const char *text;
        int used;
        unsigned long long value;
    } cases[] = {
        {"7 x", 1, 7},
        {" \t\v\f7", 5, 7},
        {"+5", 2, 5},
        {"-1", 2, 18446744073709551615ull},
        {"-0", 2, 0},
        {"007", 3, 7},
        {"18446744073709551615", 20, 18446744073709551615ull},
        {"18446744073709551616", 20, 18446744073709551615ull},
        {"-99999999999999999999", 21, 18446744073709551615ull},
        {"+ 5", -1},
        {"-", -1},
        {"", -1},
        {"x", -1},
    };
    for (auto &c : cases) {
        unsigned long long v = 12345, scanned = 12345;
        int n = -1;
        const char *after = scan_decimal(c.text, &v);
        EXPECT_EQ(c.used < 0 ? nullptr : c.text + c.used, after) << c.text;
        EXPECT_EQ(c.used < 0 ? 12345 : c.value, v) << c.text;
        // %n does not count as a conversion, so 1 means that the number was read, and n then holds
        // the characters taken.
        if (sscanf(c.text, "%llu%n", &scanned, &n) == 1) {
            EXPECT_EQ(scanned, v) << c.text;
            EXPECT_EQ(c.used, n) << c.text;
        } else {
            EXPECT_EQ(nullptr, after) << c.text;
        }
    }
}

// Lines a feed ends; the rest without one is no line.
TEST(parse, take_line)
{
    // The feeds stand at 3 and 4, so "last" begins at 5. The second line is empty but still a
    // line: the answer is 1 with length 0.
    const std::string text = "one\n\nlast";
    const char *at = text.data(), *end = text.data() + text.size(), *line = nullptr;
    size_t n = 99;
    ASSERT_EQ(1, take_line(&at, end, &line, &n));
    EXPECT_EQ(std::string("one"), std::string(line, n));
    ASSERT_EQ(1, take_line(&at, end, &line, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(text.data() + 5, at);
    EXPECT_EQ(0, take_line(&at, end, &line, &n));
    EXPECT_EQ(text.data() + 5, at) << "nothing moved";
    at = end;
    EXPECT_EQ(0, take_line(&at, end, &line, &n)) << "at the end";
}

} // namespace
