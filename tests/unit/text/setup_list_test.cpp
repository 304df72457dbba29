/*
 * Checks how a setup list is read and then judged. Parsing hands back no error: it fills a
 * setup_list with the tag, the run path and at most 16 parts, and skips or cuts what it cannot
 * take. check_setup_list then gives the verdict on that record, so the tests look at fields after
 * parse and at result codes after the check. Map lines differ, since a bad one is dropped while
 * parsing and does not make the check refuse the list.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "text/setup_list.h"
#include "support/lists.h"

namespace
{

// 63 + 1 characters make the 64 lowercase hex digits that the check demands of a checksum.
const std::string H2 = std::string(63, 'b') + "c";

TEST(parse_setup_list, line_ends_and_empty_lines_give_the_same_record)
{
    // The last entry mixes the three line ends and leaves empty lines between the others. The text
    // below also starts with e, so an empty line comes first in each round.
    const char *ends[] = {"\n", "\r\n", "\r", "\n\n\r\n\r"};
    for (const char *e : ends) {
        std::string text = std::string(e) + "tag 1.0" + e + "run VelmorinBuilder/VelmorinBuilder.exe" + e +
                           part_line(H1, "1048576 VelmorinBuilder/x - - https://h/a.zip") + e +
                           part_line(H2, "0 . VelmorinBuilder-1 VelmorinBuilder HTTPS://h/b.zip") + e;
        setup_list l = parse(text);
        EXPECT_STREQ("1.0", l.tag);
        EXPECT_STREQ("VelmorinBuilder/VelmorinBuilder.exe", l.run);
        // Fatal on a mismatch, as the lines below index both parts.
        ASSERT_EQ(2u, l.part_count);
        EXPECT_EQ(H1, l.parts[0].sha256);
        EXPECT_EQ(1048576ull, l.parts[0].size);
        EXPECT_STREQ("VelmorinBuilder/x", l.parts[0].dir);
        EXPECT_STREQ("-", l.parts[0].rename_from);
        EXPECT_STREQ("https://h/a.zip", l.parts[0].url);
        EXPECT_STREQ("VelmorinBuilder-1", l.parts[1].rename_from);
        EXPECT_STREQ("VelmorinBuilder", l.parts[1].rename_to);
        // An empty wanted tag asks for no particular one. The second part also shows that size 0
        // and a scheme in capitals pass.
        EXPECT_EQ(LIST_OK, check_setup_list(&l, ""));
    }
}

// A text and what parsing must leave of it; an empty tag or run means that no line set it.
struct parse_case {
    const char *what;
    std::string text;
    std::string tag;
    const char *run;
    unsigned parts;
};

// A keyword counts only at the start of a line, in lowercase and with a space right behind it;
// more blanks or tabs may come before the value, which ends at the next blank. A later tag
// replaces an earlier one, but a tag line without a value leaves the 2.0 before it. A part line
// with five fields instead of six is not counted.
TEST(parse_setup_list, lines)
{
    const std::string p = part_line(H1);
    // The NUL row passes its length, 17, because a std::string made from the literal alone would
    // end at the NUL and lose the second tag.
    const parse_case cases[] = {
        {"leading blank", " tag 1.0\nrun r\n" + p, "", "r", 1},
        {"capital keyword", "TAG 1.0\nRun r\n" + p, "", "", 1},
        {"tab after keyword", "tag\t1.0\nrun\tr\n" + p, "", "", 1},
        {"value followed by words", "tag 1.0 and more\nrun r x\n" + p, "1.0", "r", 1},
        {"blanks before the value", "tag \t 1.0\n", "1.0", "", 0},
        {"last tag wins", "tag 1.0\ntag 2.0\ntag \n", "2.0", "", 0},
        {"tag cut at 127", "tag " + std::string(130, 't'), std::string(127, 't'), "", 0},
        {"five-field part line", "part " + H1 + " 12 . - https://h/x", "", "", 0},
        {"NUL ends the text", std::string("tag 1.0\0\ntag 2.0\n", 17), "1.0", "", 0},
        {"comment lines", "# tag 2.0\ntag 1.0\nversion 3", "1.0", "", 0},
    };
    for (const parse_case &c : cases) {
        setup_list l = parse(c.text);
        EXPECT_EQ(c.tag, l.tag) << c.what;
        EXPECT_STREQ(c.run, l.run) << c.what;
        EXPECT_EQ(c.parts, l.part_count) << c.what;
    }
}

TEST(parse_setup_list, field_cuts_and_part_limit)
{
    // A 65-digit checksum: scanf cuts it at 64 and reads the 65th digit as
    // the size, so every later field moves one place.
    setup_list l = parse("part " + std::string(64, '1') + "7 12 . - - https://h/x.zip\n");
    ASSERT_EQ(1u, l.part_count);
    EXPECT_EQ(7ull, l.parts[0].size);
    EXPECT_STREQ("12", l.parts[0].dir);
    EXPECT_STREQ(".", l.parts[0].rename_from);
    // The second dash lands in the address, and the real address is left over behind the sixth
    // field.
    EXPECT_STREQ("-", l.parts[0].url);

    std::string url(1100, 'u');
    l = parse("part " + H1 + " 1 " + std::string(300, 'd') + " - - https://" + url);
    EXPECT_EQ(1u, l.part_count);
    // Of the 300 letters 259 fill the directory, and the other 41 are read as the next field.
    EXPECT_EQ(259u, strlen(l.parts[0].dir));
    EXPECT_STREQ(std::string(41, 'd').c_str(), l.parts[0].rename_from);

    // An address is kept whole or not at all: the line still counts, with
    // no address, so that the check refuses it instead of a cut one fetched.
    l = parse("part " + H1 + " 1 . - - https://" + url);
    EXPECT_EQ(1u, l.part_count);
    EXPECT_STREQ("", l.parts[0].url);
    // 8 + 1015 = 1023 bytes, the longest address that is kept.
    std::string url1023 = "https://" + std::string(1015, 'u');
    l = parse("part " + H1 + " 1 . - - " + url1023);
    EXPECT_EQ(url1023, l.parts[0].url);

    // 17 part lines with only six different checksums: repeats count as parts of their own, and
    // the count stops at 16.
    std::string many;
    for (int i = 0; i < 17; i++)
        many += part_line(std::string(63, 'a') + (char)('a' + (i % 6))) + "\n";
    l = parse("tag 1\nrun r\n" + many);
    EXPECT_EQ(16u, l.part_count);
}

// One list, the tag the caller wants (empty for no particular one) and the code the check must
// return.
struct check_case {
    const char *what;
    std::string text;
    const char *wanted;
    int result;
};

// A missing tag, run or part makes the list unreadable. Names are judged before the tag is
// compared with the wanted one, so tag 1/1 with 1.0 wanted gives LIST_BAD_NAME, not
// LIST_OTHER_TAG. That comparison minds case: v1 is not V1.
TEST(check_setup_list, refusals)
{
    // Joins all three kinds of line, so the rows that lack one spell their text out.
    auto list = [](const std::string &tag, const std::string &run, const std::string &part) {
        return "tag " + tag + "\nrun " + run + "\n" + part + "\n";
    };
    const std::string ok = part_line(H1);
    // The longest address a part keeps whole, and one byte more.
    const std::string url1023 = "https://h/" + std::string(1013, 'u');
    // Parsing stores an empty address for this one and the check refuses that, which is how the
    // excess length comes out as LIST_BAD_NAME.
    const std::string url1024 = url1023 + "u";
    // Either slash may separate the names of a path, but a leading separator or a .. is refused,
    // and rename_to may hold no slash at all. Checksums must be lowercase, while the https scheme
    // may be in capitals.
    const check_case cases[] = {
        {"good", list("1.0", "a/b.exe", ok), "", LIST_OK},
        {"no tag", "run r\n" + ok, "", LIST_UNREADABLE},
        {"no run", "tag 1\n" + ok, "", LIST_UNREADABLE},
        {"no part", "tag 1\nrun r\n", "", LIST_UNREADABLE},
        {"tag with slash", list("1/0", "r", ok), "", LIST_BAD_NAME},
        {"tag dot", list(".", "r", ok), "", LIST_BAD_NAME},
        {"tag dot dot", list("..", "r", ok), "", LIST_BAD_NAME},
        {"tag of three dots", list("...", "r", ok), "", LIST_BAD_NAME},
        {"tag with a trailing dot", list("1.0.", "r", ok), "", LIST_BAD_NAME},
        {"tag with plus", list("1.0+build.5", "r", ok), "", LIST_OK},
        {"run with backslash", list("1", "a\\b.exe", ok), "", LIST_OK},
        {"run with leading separator", list("1", "/a.exe", ok), "", LIST_BAD_NAME},
        {"run with two separators", list("1", "a//b.exe", ok), "", LIST_BAD_NAME},
        {"run with dot dot", list("1", "a/../b.exe", ok), "", LIST_BAD_NAME},
        {"capital checksum", list("1", "r", part_line(std::string(64, 'A'))), "", LIST_BAD_NAME},
        {"63-digit checksum", list("1", "r", part_line(std::string(63, 'a'))), "", LIST_BAD_NAME},
        {"http address", list("1", "r", part_line(H1, "1 . - - http://h/x.zip")), "", LIST_BAD_NAME},
        {"file address", list("1", "r", part_line(H1, "1 . - - file:///C:/x.zip")), "", LIST_BAD_NAME},
        {"capital https", list("1", "r", part_line(H1, "1 . - - HTTPS://h/x.zip")), "", LIST_OK},
        {"address of 1023 bytes", list("1", "r", part_line(H1, "1 . - - " + url1023)), "", LIST_OK},
        {"address of 1024 bytes", list("1", "r", part_line(H1, "1 . - - " + url1024)), "", LIST_BAD_NAME},
        {"address of 1024 bytes in the second part", list("1", "r", ok + "\n" + part_line(H2, "1 . - - " + url1024)),
         "", LIST_BAD_NAME},
        {"dir of two names", list("1", "r", part_line(H1, "1 a\\b - - https://h/x")), "", LIST_OK},
        {"dir with leading slash", list("1", "r", part_line(H1, "1 /a - - https://h/x")), "", LIST_BAD_NAME},
        {"dir dot dot", list("1", "r", part_line(H1, "1 a/.. - - https://h/x")), "", LIST_BAD_NAME},
        {"dir drive", list("1", "r", part_line(H1, "1 C:\\a - - https://h/x")), "", LIST_BAD_NAME},
        {"rename_to with slash", list("1", "r", part_line(H1, "1 . a b/c https://h/x")), "", LIST_BAD_NAME},
        {"rename_from dot dot", list("1", "r", part_line(H1, "1 . .. b https://h/x")), "", LIST_BAD_NAME},
        {"size 0", list("1", "r", part_line(H1, "0 . a b https://h/x")), "", LIST_OK},
        {"bad second part", list("1", "r", ok + "\n" + part_line(H2, "1 . - .. https://h/x")), "", LIST_BAD_NAME},
        {"wanted tag matches", list("1.0", "r", ok), "1.0", LIST_OK},
        {"wanted tag differs", list("1.1", "r", ok), "1.0", LIST_OTHER_TAG},
        {"wanted tag in other case", list("v1", "r", ok), "V1", LIST_OTHER_TAG},
        {"bad name before tag check", list("1/1", "r", ok), "1.0", LIST_BAD_NAME},
    };
    for (const check_case &c : cases) {
        setup_list l = parse(c.text);
        EXPECT_EQ(c.result, check_setup_list(&l, c.wanted)) << c.what;
    }
}

// A map line only ever adds a map to a part; whatever is wrong with it, the
// part has none and the list is read and checked as without the line.
TEST(parse_setup_list, map_lines)
{
    const std::string M = std::string(64, 'e');
    // The fields are the part's checksum, the map's checksum, the map's size and its address. The
    // first one ties the line to its part.
    const std::string good_map = "map " + H1 + " " + M + " 4242 https://h/p1.zip.map";
    const std::string url1023 = "https://h/" + std::string(1013, 'u');
    // Map lines are stricter than part lines: a 65-digit checksum drops the line instead of
    // spilling a digit into the size. The size limit is 64 * 1024 * 1024 = 67108864, so 67108865
    // gives no map, and neither does 0.
    struct {
        const char *what;
        std::string lines;  // around the parts H1 and H2, in that order
        const char *h1_url; // the map the first part gets, or "" for none
        unsigned long long h1_size;
        const char *h2_url;
    } cases[] = {
        {"after its part", "P" + good_map, "https://h/p1.zip.map", 4242, ""},
        {"before its part", good_map + "\nP", "https://h/p1.zip.map", 4242, ""},
        {"the last one wins", good_map + "\nmap " + H1 + " " + M + " 7 https://h/b.map\nP", "https://h/b.map", 7, ""},
        {"a bad one does not undo a good one", good_map + "\nmap " + H1 + " " + M + " 7 http://h/b.map\nP",
         "https://h/p1.zip.map", 4242, ""},
        {"for the second part", "Pmap " + H2 + " " + M + " 9 HTTPS://h/2.map", "", 0, "HTTPS://h/2.map"},
        {"the largest map", "Pmap " + H1 + " " + M + " 67108864 https://h/m", "https://h/m", 67108864, ""},
        {"an address of 1023 bytes", "Pmap " + H1 + " " + M + " 1 " + url1023, url1023.c_str(), 1, ""},
        {"words after the address", "P" + good_map + " more", "https://h/p1.zip.map", 4242, ""},
        {"no part of the list", "Pmap " + std::string(64, 'd') + " " + M + " 1 https://h/m", "", 0, ""},
        {"a capital keyword", "PMap " + H1 + " " + M + " 1 https://h/m", "", 0, ""},
        {"a tab after the keyword", "Pmap\t" + H1 + " " + M + " 1 https://h/m", "", 0, ""},
        {"a leading blank", "P map " + H1 + " " + M + " 1 https://h/m", "", 0, ""},
        {"a capital map checksum", "Pmap " + H1 + " " + std::string(64, 'E') + " 1 https://h/m", "", 0, ""},
        {"a 63-digit map checksum", "Pmap " + H1 + " " + M.substr(1) + " 1 https://h/m", "", 0, ""},
        {"a 65-digit map checksum", "Pmap " + H1 + " " + M + "e 1 https://h/m", "", 0, ""},
        {"a 65-digit part checksum", "Pmap " + H1 + "a " + M + " 1 https://h/m", "", 0, ""},
        {"size 0", "Pmap " + H1 + " " + M + " 0 https://h/m", "", 0, ""},
        {"a map over 64 MiB", "Pmap " + H1 + " " + M + " 67108865 https://h/m", "", 0, ""},
        {"a negative size", "Pmap " + H1 + " " + M + " -1 https://h/m", "", 0, ""},
        {"a size with letters", "Pmap " + H1 + " " + M + " 12x https://h/m", "", 0, ""},
        {"a size run into the address", "Pmap " + H1 + " " + M + " 12https://h/m", "", 0, ""},
        {"an http address", "Pmap " + H1 + " " + M + " 1 http://h/m", "", 0, ""},
        {"an address of 1024 bytes", "Pmap " + H1 + " " + M + " 1 " + url1023 + "u", "", 0, ""},
        {"no address", "Pmap " + H1 + " " + M + " 1", "", 0, ""},
    };
    const std::string parts =
        part_line(H1) + "\n" + part_line(H2, "1 VelmorinBuilder/tools - - https://h/2.zip") + "\n";
    for (const auto &c : cases) {
        std::string text = "tag 1.0\nrun r\n";
        // Builds the text line by line. For good_map, a newline and P, the first pass copies the
        // map line and the second puts both parts behind it, which is how a map comes before its
        // part.
        for (size_t at = 0; at <= c.lines.size();) {
            size_t end = c.lines.find('\n', at);
            std::string line = c.lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // "P" stands for the part lines, anything after it on the line
            // for a line of its own.
            if (line[0] == 'P')
                text += parts + (line.size() > 1 ? line.substr(1) + "\n" : "");
            else
                text += line + "\n";
            // One past the size ends the loop, whose condition still lets in an empty last line at
            // the size itself.
            at = end == std::string::npos ? c.lines.size() + 1 : end + 1;
        }
        setup_list l = parse(text);
        ASSERT_EQ(2u, l.part_count) << c.what;
        // Holds for the rows with a bad map line too: it costs the map, not the list.
        EXPECT_EQ(LIST_OK, check_setup_list(&l, "")) << c.what;
        EXPECT_STREQ(c.h1_url, l.parts[0].map_url) << c.what;
        EXPECT_EQ(c.h1_size, l.parts[0].map_size) << c.what;
        // Checksum, size and address come together or not at all; a refused line must not leave
        // one of them behind.
        EXPECT_EQ(c.h1_url[0] ? M : "", l.parts[0].map_sha256) << c.what;
        EXPECT_STREQ(c.h2_url, l.parts[1].map_url) << c.what;
        EXPECT_EQ(c.h2_url[0] ? M : "", l.parts[1].map_sha256) << c.what;
        // The rest of each part reads as without the line.
        EXPECT_STREQ("https://h/p1.zip", l.parts[0].url) << c.what;
        EXPECT_STREQ("https://h/2.zip", l.parts[1].url) << c.what;
    }
    // One archive named by two parts: both get its map.
    setup_list l = parse("tag 1\nrun r\n" + part_line(H1) + "\n" + part_line(H1, "1 x - - https://h/p1.zip") + "\n" +
                         good_map + "\n");
    // Both parts carry checksum H1, and a map is matched by checksum, so the search must not stop
    // at the first hit.
    ASSERT_EQ(2u, l.part_count);
    EXPECT_STREQ("https://h/p1.zip.map", l.parts[0].map_url);
    EXPECT_STREQ("https://h/p1.zip.map", l.parts[1].map_url);
    // A map line reads nothing past the first NUL, as every line.
    std::string cut = "tag 1\nrun r\n" + part_line(H1) + "\n" + std::string(1, '\0') + good_map + "\n";
    // The NUL stands right before the map line, which would otherwise give the part its map.
    l = parse(cut);
    EXPECT_STREQ("", l.parts[0].map_url);
}

} // namespace
