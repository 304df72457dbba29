#include <gtest/gtest.h>
#include <string>
#include "text/resume_text.h"

namespace
{

// What may go back to a server in If-Range, and which of an answer's
// validators identifies its bytes.
TEST(validator, choice_and_acceptance_table)
{
    const std::string long255(255, 'e'), long256(256, 'e');
    struct {
        const char *etag;
        const char *date;
        std::string chosen;
    } cases[] = {
        {"\"1-abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "\"1-abc\""},
        // A weak tag never matches in If-Range: the date identifies the bytes.
        {"W/\"1-abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
        {"W/\"1-abc\"", NULL, ""},
        {NULL, NULL, ""},
        {"", "", ""},
        // A line break or a control character would end the header and start
        // another: such a validator is never sent.
        {"\"a\"\r\nX-Evil: 1", NULL, ""},
        {"\"a\"\r\nX-Evil: 1", "Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:00 GMT"},
        {"\"caf\xc3\xa9\"", NULL, ""},
        {long255.c_str(), NULL, long255},
        {long256.c_str(), NULL, ""},
    };
    for (auto &c : cases) {
        char out[k_validator_bytes];
        choose_validator(c.etag, c.date, out);
        EXPECT_EQ(c.chosen, out) << "etag=" << (c.etag ? c.etag : "(none)") << " date=" << (c.date ? c.date : "(none)");
    }
}

TEST(content_range, read_table)
{
    struct {
        const char *text;
        int ok;
        unsigned long long first, last, total;
    } cases[] = {
        {"bytes 100-199/200", 1, 100, 199, 200},
        {"bytes 0-0/1", 1, 0, 0, 1},
        {"bytes 0-18446744073709551614/18446744073709551615", 1, 0, 18446744073709551614ULL, 18446744073709551615ULL},
        {"bytes 0-1/18446744073709551616", 0, 0, 0, 0},
        {"bytes */200", 0, 0, 0, 0},
        {"bytes 100-99/200", 0, 0, 0, 0},
        {"bytes 100-200/200", 0, 0, 0, 0},
        {"bytes 100-/200", 0, 0, 0, 0},
        {"bytes -1-199/200", 0, 0, 0, 0},
        {"bytes 100-199/200 ", 0, 0, 0, 0},
        {"bytes  100-199/200", 0, 0, 0, 0},
        {"items 100-199/200", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        unsigned long long first = 7, last = 7, total = 7;
        int ok = content_range_read(c.text, &first, &last, &total);
        EXPECT_EQ(c.ok, ok) << "\"" << c.text << "\"";
        if (c.ok && ok) {
            EXPECT_EQ(std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(c.total),
                      std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total))
                << "\"" << c.text << "\"";
        }
    }
}

// A 206 continues the bytes here only when it starts where they end, runs to
// the end of the file and the file is the part (or, of no given size, no
// larger than any part may be).
TEST(range_continues, table)
{
    const unsigned long long G4 = 1ULL << 32;
    struct {
        const char *range;
        unsigned long long from, expected, body;
    } cases[] = {
        {"bytes 100-199/200", 100, 200, 100},
        {"bytes 100-199/200", 100, 0, 100},
        {"bytes 99-199/200", 100, 200, 0},
        {"bytes 100-198/200", 100, 200, 0},
        {"bytes 100-200/201", 100, 200, 0},
        {"bytes */200", 100, 200, 0},
        // Of no given size: a total past 4 GiB is a server making one up.
        {"bytes 100-4294967295/4294967296", 100, 0, G4 - 100},
        {"bytes 100-4294967296/4294967297", 100, 0, 0},
        {"bytes 100-18446744073709551613/18446744073709551614", 100, 0, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.body, range_continues(c.range, c.from, c.expected, G4))
            << c.range << " from " << c.from << " expected " << c.expected;
}

// A range in the middle of a part counts only when it is exactly the bytes
// asked for, of a file of the part's size.
TEST(range_is, table)
{
    struct {
        const char *range;
        unsigned long long from, until, total, body;
    } cases[] = {
        {"bytes 100-199/1000", 100, 200, 1000, 100},
        {"bytes 0-0/1000", 0, 1, 1000, 1},
        {"bytes 900-999/1000", 900, 1000, 1000, 100},
        {"bytes 101-199/1000", 100, 200, 1000, 0},
        {"bytes 100-200/1000", 100, 200, 1000, 0},
        {"bytes 100-199/1001", 100, 200, 1000, 0},
        {"bytes 100-999/1000", 100, 200, 1000, 0},
        {"bytes */1000", 100, 200, 1000, 0},
        {"bytes 100-199/*", 100, 200, 1000, 0},
        // Nothing to ask for, or past the end of the file.
        {"bytes 100-99/1000", 100, 100, 1000, 0},
        {"bytes 900-1000/1001", 900, 1001, 1000, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.body, range_is(c.range, c.from, c.until, c.total))
            << c.range << " asked " << c.from << "-" << c.until << " of " << c.total;
}

// The record beside a partial download is read only when it is exactly what
// the setup writes: anything else, the download starts over.
TEST(resume_record, read_table)
{
    const std::string url = "https://releases.example/Velmorin/Velmorin/releases/download/1.0/a.zip";
    const std::string url1024 = "https://x/" + std::string(1014, 'u');
    struct {
        std::string text;
        int ok;
        std::string validator, url;
    } cases[] = {
        {"\"1-abc\"\n" + url + "\n", 1, "\"1-abc\"", url},
        {"Tue, 15 Dec 2026 10:00:00 GMT\n" + url + "\n", 1, "Tue, 15 Dec 2026 10:00:00 GMT", url},
        {"\"1-abc\"\n" + url, 0, "", ""},
        {"\"1-abc\"\n" + url + "\n\n", 0, "", ""},
        {"\"1-abc\"\r\n" + url + "\n", 0, "", ""},
        {"W/\"1-abc\"\n" + url + "\n", 0, "", ""},
        {"\n" + url + "\n", 0, "", ""},
        {"\"1-abc\"\n\n", 0, "", ""},
        {std::string("\"1-a\0c\"\n", 8) + url + "\n", 0, "", ""},
        {"\"1-abc\"\n" + url1024.substr(0, 1023) + "\n", 1, "\"1-abc\"", url1024.substr(0, 1023)},
        {"\"1-abc\"\n" + url1024 + "\n", 0, "", ""},
        {"", 0, "", ""},
    };
    for (auto &c : cases) {
        char validator[k_validator_bytes], got_url[k_url_bytes];
        int ok = resume_record_read(c.text.data(), c.text.size(), validator, got_url);
        EXPECT_EQ(c.ok, ok) << "text=\"" << c.text << "\"";
        EXPECT_EQ(c.validator, validator) << "text=\"" << c.text << "\"";
        EXPECT_EQ(c.url, got_url) << "text=\"" << c.text << "\"";
        if (ok) {
            char again[k_validator_bytes + k_url_bytes + 2];
            resume_record_form(validator, got_url, again, sizeof again);
            EXPECT_EQ(c.text, again) << "a record read is the record written";
        }
    }
}

} // namespace
