#include <gtest/gtest.h>
#include "text/names_text.h"

struct name_case {
    const char *name;
    int separators;
    int ok;
};

// Names from the setup list and the records become path pieces: every way out
// of the home must be refused, every ordinary release name accepted.
TEST(list_name_ok, table)
{
    const name_case cases[] = {
        {"v1.2.3", 0, 1}, {"nightly", 0, 1}, {"A_b+c-d.e", 0, 1}, {"", 0, 0},     {".", 0, 0},        {"..", 0, 0},
        {"...", 0, 0},    {"a b", 0, 0},     {"a/b", 0, 0},       {"a\\b", 0, 0}, {"a/b", 1, 1},      {"a\\b/c", 1, 1},
        {"a/", 1, 1},     {"a//b", 1, 0},    {"/a", 1, 0},        {"\\a", 1, 0},  {"a/../b", 1, 0},   {"a/./b", 1, 0},
        {"../a", 1, 0},   {"a/..", 1, 0},    {"C:\\x", 1, 0},     {"a:b", 0, 0},  {"\xc3\xa9", 0, 0}, {"a\tb", 0, 0},
        {"a/.", 1, 0},    {"a\\", 1, 1},     {"a/b/", 1, 1},      {"a~1", 0, 0},  {"1.0.", 0, 0},     {"a./b", 1, 0},
        {"a/b.", 1, 0},   {".a", 0, 1},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(c.ok, list_name_ok(c.name, c.separators)) << "name '" << c.name << "' separators " << c.separators;
}
