#include <gtest/gtest.h>
#include <string>
#include "text/names_text.h"
#include "support/lists.h"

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

// A version folder's name must not be one the layout keeps for itself beside
// the versions, in any case: Windows takes "2.0.PART" for "2.0.part".
TEST(tag_name_ok, refuses_the_layout_own_names)
{
    struct {
        const char *tag;
        int ok;
    } cases[] = {
        {"2.0", 1},
        {"Beta-1", 1},
        {"part", 1},
        {"2.0-gone", 1},
        {"rollback-1", 1},
        {"current", 1},
        {"2.0.part", 0},
        {"2.0.PART", 0},
        {"x.gone", 0},
        {"x.Gone", 0},
        {"2.0.rollback-12-345", 0},
        {"2.0.ROLLBACK-1", 0},
        {"current.txt", 0},
        {"Previous.TXT", 0},
        {"current.txt.tmp", 0},
        {"1.0.tmp", 0},
        {"..", 0},
        {"1.0.", 0},
        {"", 0},
        {"a/b", 0},
        // Device names, in any case and with any extension.
        {"CON", 0},
        {"nul", 0},
        {"Aux.1.0", 0},
        {"prn.txt", 0},
        {"COM1", 0},
        {"lpt9.2", 0},
        {"COM0", 0},
        {"COM10", 1},
        {"COM", 1},
        {"CONSOLE", 1},
        {"1.CON", 1},
        {"nul-1", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.ok, tag_name_ok(c.tag)) << c.tag;
    EXPECT_EQ(1, tag_name_ok(std::string(127, 't').c_str()));
    EXPECT_EQ(0, tag_name_ok(std::string(128, 't').c_str()));
    setup_list l = parse("tag 2.0.part\nrun r\n" + part_line(H1));
    EXPECT_EQ(LIST_BAD_NAME, check_setup_list(&l, ""));
}

TEST(same_tag, ignores_the_case_of_letters_only)
{
    EXPECT_EQ(1, same_tag("Beta-1", "beta-1"));
    EXPECT_EQ(1, same_tag("", ""));
    EXPECT_EQ(0, same_tag("beta-1", "beta-1.0"));
    EXPECT_EQ(0, same_tag("beta-1", "beta_1"));
    EXPECT_EQ(0, same_tag("", "1"));
}
