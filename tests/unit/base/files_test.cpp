#include <gtest/gtest.h>
#include "base/files.h"
#include "support/fs.h"

TEST(path_join, capacity)
{
    wchar_t out[8] = L"keep";
    EXPECT_EQ(1, path_join(out, 8, L"abc", L"def")); // 3 + 3 + separator + terminator
    EXPECT_STREQ(L"abc\\def", out);
    wchar_t small[7] = L"keep";
    EXPECT_EQ(0, path_join(small, 7, L"abc", L"def"));
    EXPECT_STREQ(L"keep", small);
}

TEST(mkdirs, creates_every_missing_parent)
{
    std::wstring root = temp_folder(L"mkdirs");
    std::wstring deep = root + L"\\a\\b\\c";
    mkdirs(deep.c_str());
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(deep.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    mkdirs(deep.c_str()); // existing folders are the normal case
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(deep.c_str()));
    remove_tree(root);
}

// Every path under a home is formed with single separators: a home at a
// drive root ends in its own, and the extended-length form (\\?\) that tree
// deletion uses reads a doubled one as an empty name.
TEST(home_path, forms_single_separators_under_a_drive_root)
{
    struct {
        const wchar_t *home, *fmt, *piece, *out;
    } cases[] = {
        {L"D:\\", L"%ls\\versions", L"", L"D:\\versions"},
        {L"D:\\", L"%ls\\downloads\\%ls.zip", L"ab", L"D:\\downloads\\ab.zip"},
        {L"D:\\", L"%ls\\versions\\%ls.part", L"1.0", L"D:\\versions\\1.0.part"},
        {L"D:\\", L"%ls\\.velmorin-portable%ls", L"", L"D:\\.velmorin-portable"},
        {L"C:\\Users\\x", L"%ls\\versions\\%ls", L"1.0", L"C:\\Users\\x\\versions\\1.0"},
        {L"\\\\srv\\share", L"%ls\\versions", L"", L"\\\\srv\\share\\versions"},
        {L"\\\\srv\\share\\", L"%ls\\versions", L"", L"\\\\srv\\share\\versions"},
    };
    for (auto &c : cases) {
        wchar_t out[260];
        int n = home_path(out, c.fmt, c.home, c.piece);
        EXPECT_STREQ(c.out, out) << narrow(c.home) << " " << narrow(c.fmt);
        EXPECT_EQ((int)wcslen(c.out), n) << narrow(c.home) << " " << narrow(c.fmt);
    }
}

TEST(path_pieces, backslashes_and_the_last_piece)
{
    struct {
        const wchar_t *path, *with_backslashes, *cut;
        int was_cut;
    } cases[] = {
        {L"VelmorinBuilder/VelmorinBuilder.exe", L"VelmorinBuilder\\VelmorinBuilder.exe", L"VelmorinBuilder", 1},
        {L"C:\\h\\versions\\1.0/a/b.exe", L"C:\\h\\versions\\1.0\\a\\b.exe", L"C:\\h\\versions\\1.0\\a", 1},
        {L"C:\\x", L"C:\\x", L"C:", 1},
        {L"name", L"name", L"name", 0},
        {L"", L"", L"", 0},
    };
    for (auto &c : cases) {
        std::string row = "path " + narrow(c.path) + ", with backslashes " + narrow(c.with_backslashes) + ", cut " +
                          narrow(c.cut) + ", was cut " + std::to_string(c.was_cut);
        wchar_t path[260];
        wcscpy(path, c.path);
        backslashes(path);
        EXPECT_STREQ(c.with_backslashes, path) << row;
        EXPECT_EQ(c.was_cut, cut_last_piece(path)) << row;
        EXPECT_STREQ(c.cut, path) << row;
    }
}

// home_path only reports what does not fit, in either kind of home (need_path,
// the layout's, fails instead).
TEST(home_path, a_path_that_does_not_fit_gives_minus_one_in_either_home)
{
    std::wstring p259 = L"C:\\" + std::wstring(256, L'p');
    std::wstring p260 = p259 + L"q";
    for (int portable : {0, 1}) {
        wchar_t buf[260];
        EXPECT_EQ(259, home_path(buf, L"%ls", p259.c_str())) << portable;
        EXPECT_STREQ(p259.c_str(), buf);
        EXPECT_EQ(-1, home_path(buf, L"%ls", p260.c_str())) << portable;
        EXPECT_EQ(259u, wcslen(buf)) << "a cut path is still terminated";
        EXPECT_EQ(13, home_path(buf, L"%ls\\%hs", L"C:\\home", "x.txt"));
        EXPECT_STREQ(L"C:\\home\\x.txt", buf);
    }
}
