#include <gtest/gtest.h>
#include <string>
#include "app/cmdline_text.h"

// The C runtime drops the blanks after the program name before wWinMain sees
// the line, so leading blanks and tabs are shown here, on the reader itself.
TEST(portable_option, table)
{
    // A match needs the whole word, bare or in closed quotes, and takes the blanks after it along.
    // With 0 the line must come back as it went in, so a near miss such as --portablex loses
    // nothing.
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
        // The reader shortens its argument in place, so each literal is copied into a writable
        // array first. A new row must stay under 64 units, as the copy has no bounds check.
        char16_t line[64];
        std::u16string in(c.line);
        std::copy(in.begin(), in.end(), line);
        // The copy above leaves out the terminator.
        line[in.size()] = 0;
        EXPECT_EQ(c.portable, portable_option(line)) << testing::PrintToString(in);
        EXPECT_EQ(std::u16string(c.rest), std::u16string(line)) << testing::PrintToString(in);
    }
}

TEST(first_word, play_and_cli)
{
    EXPECT_TRUE(first_word_is(u"--play x", u"--play"));
    EXPECT_TRUE(first_word_is(u"   --play", u"--play"));
    EXPECT_FALSE(first_word_is(u"--play\tx", u"--play")) << "a tab does not end the word";
    EXPECT_FALSE(first_word_is(u"--playx", u"--play"));
    EXPECT_FALSE(first_word_is(u"\t--cli", u"--cli")) << "only spaces are skipped";
    EXPECT_TRUE(first_word_is(u"--cli --launch", u"--cli"));
    // Position decides: --cli is in the line, but as the second word.
    EXPECT_FALSE(first_word_is(u"--launch --cli", u"--cli"));
}

TEST(play_folder, quoted_unquoted_and_cut)
{
    // Unquoted text ends at the first space, so C:\My Games\x gives C:\My; an opening quote
    // without its partner takes everything to the end.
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
        // 259 units and the terminator fill this exactly, which is where the row of 300 is cut.
        char16_t folder[260];
        play_folder(c.after.c_str(), folder);
        EXPECT_EQ(c.folder, std::u16string(folder)) << testing::PrintToString(c.after);
    }
}
