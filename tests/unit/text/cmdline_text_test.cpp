/*
 * Feeds command lines from tables to the readers of the setup's options and compares the answers
 * with values written out by hand. The small readers are tried alone: the portable option, which
 * is cut out of the line in place, the first word, the folder after --play and the tag's value.
 * read_options is given whole lines, so the same rules are seen working together, along with the
 * two argument strings it leaves. Lines are char16_t text, while tags come out as plain char.
 */
#include <gtest/gtest.h>
#include <string>
#include "text/cmdline_text.h"

// The C runtime drops the blanks after the program name before wWinMain sees
// the line, so leading blanks and tabs are shown here, on the reader itself.
TEST(portable_option, table)
{
    struct {
        const char16_t *line;
        int portable;
        const char16_t *rest;
    } cases[] = {
        {u"--portable --cli --repair", 1, u"--cli --repair"},
        {u" \t --portable\t \t--cli --repair", 1, u"--cli --repair"},
        {u"\"--portable\" --launch", 1, u"--launch"},
        {u"--portable", 1, u""},
        {u"--portable\t", 1, u""},
        {u"--portablex", 0, u"--portablex"},
        {u"--cli --portable", 0, u"--cli --portable"},
        {u"\"--portable\"x", 0, u"\"--portable\"x"},
        {u"\"--portable", 0, u"\"--portable"},
        {u"", 0, u""},
    };
    for (auto &c : cases) {
        // portable_option changes the line it is given, so each case works on a writable copy. A
        // new case may have at most 63 characters, since the closing zero takes the last place.
        char16_t line[64];
        std::u16string in(c.line);
        std::copy(in.begin(), in.end(), line);
        line[in.size()] = 0;
        EXPECT_EQ(c.portable, portable_option(line)) << testing::PrintToString(in);
        EXPECT_EQ(std::u16string(c.rest), std::u16string(line)) << testing::PrintToString(in);
    }
}

// Blanks are narrower here than for portable_option: that one skips a tab and ends the option at
// one, while this one does neither.
TEST(first_word, play_and_cli)
{
    EXPECT_TRUE(first_word_is(u"--play x", u"--play"));
    EXPECT_TRUE(first_word_is(u"   --play", u"--play"));
    EXPECT_FALSE(first_word_is(u"--play\tx", u"--play")) << "a tab does not end the word";
    EXPECT_FALSE(first_word_is(u"--playx", u"--play"));
    EXPECT_FALSE(first_word_is(u"\t--cli", u"--cli")) << "only spaces are skipped";
    EXPECT_TRUE(first_word_is(u"--cli --launch", u"--cli"));
    EXPECT_FALSE(first_word_is(u"--launch --cli", u"--cli"));
}

TEST(play_folder, quoted_unquoted_and_cut)
{
    // Without quotes the folder ends at the first space, so C:\My Games\x gives C:\My. An opening
    // quote that is never closed takes the rest of the line.
    struct {
        std::u16string after;
        std::u16string folder;
    } cases[] = {
        {u" \"C:\\My Games\\x\" rest", u"C:\\My Games\\x"},
        {u" C:\\My Games\\x", u"C:\\My"},
        {u" \"C:\\open", u"C:\\open"},
        {u"   ", u""},
        {u"", u""},
        {u" " + std::u16string(300, u'f'), std::u16string(259, u'f')},
    };
    for (auto &c : cases) {
        // 260 characters hold 259 and the closing zero, which is why the 300 letters of the last
        // case come back as 259.
        char16_t folder[260];
        play_folder(c.after.c_str(), folder);
        EXPECT_EQ(c.folder, std::u16string(folder)) << testing::PrintToString(c.after);
    }
}

// The whole line, read once: what each mode and the Builder are given. The
// Builder of an install gets the line less "--portable" and the first
// "--repair" (the blanks around it stay); --launch gets it with "--repair".
TEST(read_options, table)
{
    // repair and dashes are found inside words too: "--cli--repair" sets both, yet headless stays
    // 0 because --cli does not stand as a word of its own.
    struct {
        std::u16string line;
        int portable, play, headless, launch, dashes, repair;
        const char *tag;
        std::u16string args, builder_args;
    } cases[] = {
        {u"", 0, 0, 0, 0, 0, 0, "", u"", u""},
        {u"--portable --cli --repair x", 1, 0, 1, 0, 1, 1, "", u"--cli --repair x", u"--cli  x"},
        {u"--cli --tag 2.0 --repair --repair", 0, 0, 1, 0, 1, 1, "2.0", u"--cli --tag 2.0 --repair --repair",
         u"--cli --tag 2.0  --repair"},
        {u"--cli--repair", 0, 0, 0, 0, 1, 1, "", u"--cli--repair", u"--cli"},
        {u"\"--portable\" --play \"C:\\g\"", 1, 1, 0, 0, 1, 0, "", u"--play \"C:\\g\"", u"--play \"C:\\g\""},
        {u"--launch --flag", 0, 0, 0, 1, 1, 0, "", u"--launch --flag", u"--launch --flag"},
        {u"project.vbp", 0, 0, 0, 0, 0, 0, "", u"project.vbp", u"project.vbp"},
        {u"x --cli", 0, 0, 0, 0, 1, 0, "", u"x --cli", u"x --cli"},
        {u"--tag 1+2 --launchx", 0, 0, 0, 1, 1, 0, "", u"--tag 1+2 --launchx", u"--tag 1+2 --launchx"},
        {u"--tag \"Beta-1\"", 0, 0, 0, 0, 1, 0, "Beta-1", u"--tag \"Beta-1\"", u"--tag \"Beta-1\""},
        {std::u16string(3000, u'a'), 0, 0, 0, 0, 0, 0, "", std::u16string(2047, u'a'), std::u16string(2047, u'a')},
    };
    for (auto &c : cases) {
        // One object serves every row, so read_options must reset what the row before left: the
        // tag "2.0" of the third row has to be gone in the fourth.
        static setup_options o;
        read_options(c.line.c_str(), &o);
        std::string row = "line " + testing::PrintToString(c.line) + " (portable " + std::to_string(c.portable) +
                          ", play " + std::to_string(c.play) + ", headless " + std::to_string(c.headless) +
                          ", launch " + std::to_string(c.launch) + ", dashes " + std::to_string(c.dashes) +
                          ", repair " + std::to_string(c.repair) + ", tag \"" + c.tag + "\", args " +
                          testing::PrintToString(c.args) + ", builder_args " + testing::PrintToString(c.builder_args) +
                          ")";
        EXPECT_EQ(c.portable, o.portable) << row;
        EXPECT_EQ(c.play, o.play) << row;
        EXPECT_EQ(c.headless, o.headless) << row;
        EXPECT_EQ(c.launch, o.launch) << row;
        EXPECT_EQ(c.dashes, o.dashes) << row;
        EXPECT_EQ(c.repair, o.repair) << row;
        EXPECT_STREQ(c.tag, o.tag) << row;
        EXPECT_EQ(c.args, std::u16string(o.args)) << row;
        EXPECT_EQ(c.builder_args, std::u16string(o.builder_args)) << row;
    }
}

TEST(wanted_tag, only_a_well_formed_value)
{
    struct {
        const char16_t *cmdline;
        const char *tag;
    } cases[] = {
        {u"", ""},
        {u"--tag 1.0", "1.0"},
        {u"--tag \"1.0\" --cli", "1.0"},
        {u"--tag   ", ""},
        {u"--tag 1+0", ""},
        {u"--tags 1.0", ""},
        {u"--tag 2.3.0-12-g3fa9c1d", "2.3.0-12-g3fa9c1d"},
    };
    for (auto &c : cases) {
        // out starts with no set content, so wanted_tag must write an empty string even when it
        // finds no tag or refuses the value.
        char out[128];
        wanted_tag(c.cmdline, out);
        EXPECT_STREQ(c.tag, out);
    }
}
