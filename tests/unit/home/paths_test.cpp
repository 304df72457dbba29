/*
 * Runs the helpers that form, check and cut Windows paths against tables of inputs and expected
 * results. Except for the folder creation test, which works in a temporary folder and removes it
 * at the end, the tests look only at strings and return values. Helpers that change a path in
 * place get a writable copy of the table's literal, so the input is still there to compare with.
 */
#include <gtest/gtest.h>
#include "base/files.h"
#include "home/home.h"
#include "support/fs.h"

// One row for the tests of vb_home_full and vb_home_parent. For the latter, a NULL out also means
// that the path must come back unchanged.
struct full_case {
    const wchar_t *in;
    const wchar_t *out; // NULL: refused
};

TEST(vb_home_full, forms)
{
    // A buffer of 260 holds 259 characters and the terminator: 3 + 257 is one too many, 3 + 256
    // just fits. Both strings must outlive the table, which keeps only their c_str() pointers.
    std::wstring long_path = L"C:\\" + std::wstring(257, L'a'); // 260 characters
    std::wstring fits = L"C:\\" + std::wstring(256, L'a');      // 259 characters
    const full_case cases[] = {
        {L"C:/Users/x/", L"C:\\Users\\x"},
        {L"C:\\", L"C:\\"},
        {L"c:\\a\\..\\b\\.\\c", L"c:\\b\\c"},
        {L"C:\\a\\\\\\", L"C:\\a"},
        {L"\\\\srv\\share", L"\\\\srv\\share"},
        {L"\\\\srv\\share\\", L"\\\\srv\\share"},
        {L"//srv/share/d", L"\\\\srv\\share\\d"},
        {L"", NULL},
        {L"x\\y", NULL},
        {L"C:x", NULL},
        {L"C:", NULL},
        {L"\\x", NULL},
        {L"1:\\x", NULL},
        {L"\\\\.\\C:", NULL},
        {L"\\\\?\\C:\\x", NULL},
        {L"\\\\srv", NULL},
        {L"\\\\srv\\", NULL},
        {L"\\\\\\share", NULL},
        {long_path.c_str(), NULL},
        {fits.c_str(), fits.c_str()},
    };
    for (const full_case &c : cases) {
        wchar_t out[260] = L"untouched";
        int r = vb_home_full(out, c.in);
        if (c.out) {
            EXPECT_EQ(1, r) << narrow(c.in);
            EXPECT_STREQ(c.out, out) << narrow(c.in);
        } else {
            // After a refusal only the return value counts; what out then holds is left open.
            EXPECT_EQ(0, r) << narrow(c.in);
        }
    }
}

TEST(vb_home_parent, steps)
{
    // The parent of C:\a keeps the drive root's backslash, while that of \\s\share\d ends without
    // one. The roots themselves have no parent.
    const full_case cases[] = {
        {L"C:\\", NULL},     {L"\\\\srv\\share", NULL}, {L"abc", NULL},
        {L"C:\\a", L"C:\\"}, {L"C:\\a\\b", L"C:\\a"},   {L"\\\\s\\share\\d", L"\\\\s\\share"},
    };
    for (const full_case &c : cases) {
        wchar_t path[260];
        wcscpy(path, c.in);
        int r = vb_home_parent(path);
        EXPECT_EQ(c.out ? 1 : 0, r) << narrow(c.in);
        EXPECT_STREQ(c.out ? c.out : c.in, path) << narrow(c.in);
    }
}

TEST(path_join, capacity)
{
    wchar_t out[8] = L"keep";
    EXPECT_EQ(1, path_join(out, 8, L"abc", L"def")); // 3 + 3 + separator + terminator
    EXPECT_STREQ(L"abc\\def", out);
    wchar_t small[7] = L"keep";
    // abc\def alone fills all 7 places and leaves none for the terminator. The join must then fail
    // without writing, so the buffer still reads "keep".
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
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so this comparison is
    // what tells a missing folder from an existing one.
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
        // The piece is passed for every row; a format with a single %ls ignores it. The result is
        // the length without the terminator.
        int n = home_path(out, c.fmt, c.home, c.piece);
        EXPECT_STREQ(c.out, out) << narrow(c.home) << " " << narrow(c.fmt);
        EXPECT_EQ((int)wcslen(c.out), n) << narrow(c.home) << " " << narrow(c.fmt);
    }
}

TEST(path_pieces, backslashes_and_the_last_piece)
{
    // Here C:\x is cut to C:, without the backslash that vb_home_parent keeps. A path without a
    // separator stays whole and gives 0.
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
        // Both calls work on the same buffer, so the cut column is what remains of the path after
        // its slashes were turned.
        backslashes(path);
        EXPECT_STREQ(c.with_backslashes, path) << row;
        EXPECT_EQ(c.was_cut, cut_last_piece(path)) << row;
        EXPECT_STREQ(c.cut, path) << row;
    }
}
