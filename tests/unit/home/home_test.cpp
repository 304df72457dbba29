#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "home/home.h"
#include "support/fs.h"

namespace {

const std::string M = "Velmorin Builder portable home v1";

struct entry {
    const char *rel; // under the case folder
    std::string bytes;
    bool folder;
};

struct discover_case {
    const char *name;
    std::vector<entry> files;
    const char *explicit_rel; // NULL: none; a leading '!' means taken as it stands
    bool game;
    const char *want; // folder under the case folder, "" for the case folder, NULL for failure
    int portable;
};

entry file(const char *rel, std::string bytes)
{
    return {rel, std::move(bytes), false};
}

entry dir(const char *rel)
{
    return {rel, "", true};
}

// The setup lies four folders deep, so the walk sees z, y, x and w but never
// the case folder itself; the per-user fall-back is "fallback".
const wchar_t *setup_rel = L"w\\x\\y\\z\\setup.exe";
const wchar_t *game_rel = L"game\\velmorin.exe";

const discover_case cases[] = {
    {"nothing found: fall-back", {}, NULL, false, "fallback", 0},
    {"marker with LF", {file("w\\x\\y\\z\\.velmorin-portable", M + "\n")}, NULL, false, "w\\x\\y\\z", 1},
    {"marker with CR LF", {file("w\\x\\y\\z\\.velmorin-portable", M + "\r\n")}, NULL, false, "w\\x\\y\\z", 1},
    {"marker without line end", {file("w\\x\\y\\.velmorin-portable", M)}, NULL, false, "w\\x\\y", 1},
    {"marker on the fourth folder", {file("w\\.velmorin-portable", M + "\n")}, NULL, false, "w", 1},
    {"marker above the walk", {file(".velmorin-portable", M + "\n")}, NULL, false, "fallback", 0},
    {"marker with two line ends too many", {file("w\\x\\y\\z\\.velmorin-portable", M + "\r\n\r\n")}, NULL, false, NULL, 0},
    {"empty marker", {file("w\\x\\.velmorin-portable", "")}, NULL, false, NULL, 0},
    {"marker of line ends only", {file("w\\x\\.velmorin-portable", "\r\n")}, NULL, false, NULL, 0},
    {"marker with trailing space", {file("w\\x\\.velmorin-portable", M + " ")}, NULL, false, NULL, 0},
    {"marker of 36 bytes", {file("w\\x\\.velmorin-portable", M + "\n\n\n")}, NULL, false, NULL, 0},
    {"marker with byte-order mark", {file("w\\.velmorin-portable", "\xEF\xBB\xBF" + M)}, NULL, false, NULL, 0},
    {"marker in other case", {file("w\\.velmorin-portable", "velmorin builder portable home v1")}, NULL, false, NULL, 0},
    {"folder in place of the marker", {dir("w\\x\\y\\.velmorin-portable")}, NULL, false, NULL, 0},
    {"VelmorinBuilder beside the setup",
     {file("w\\x\\y\\z\\VelmorinBuilder\\.velmorin-portable", M + "\n")}, NULL, false, "w\\x\\y\\z\\VelmorinBuilder", 1},
    {"walk before VelmorinBuilder",
     {file("w\\.velmorin-portable", M), file("w\\x\\y\\z\\VelmorinBuilder\\.velmorin-portable", M)}, NULL, false, "w", 1},
    {"bad VelmorinBuilder marker", {file("w\\x\\y\\z\\VelmorinBuilder\\.velmorin-portable", "x")}, NULL, false, NULL, 0},
    {"explicit home without marker", {file("w\\.velmorin-portable", M)}, "home", false, "home", 0},
    {"explicit home with marker", {file("home\\.velmorin-portable", M + "\r\n")}, "home", false, "home", 1},
    {"explicit home with bad marker", {file("home\\.velmorin-portable", M + "x")}, "home", false, NULL, 0},
    {"explicit home with slashes", {}, "home/sub/", false, "home\\sub", 0},
    {"relative explicit home", {}, "!rel\\home", false, NULL, 0},
    {"drive-relative explicit home", {}, "!C:rel", false, NULL, 0},
    // Game launcher: the setup is velmorin.exe in the game folder.
    {"pointer file to a marked home",
     {file("game\\.velmorin_builder_home", "..\\Home\n"), file("Home\\.velmorin-portable", M)}, NULL, true, "Home", 1},
    {"pointer file with slashes and CR LF",
     {file("game\\.velmorin_builder_home", "../Home/\r\n"), file("Home\\.velmorin-portable", M)}, NULL, true, "Home", 1},
    {"pointer file in UTF-8",
     {file("game\\.velmorin_builder_home", "..\\H\xC3\xB6me"), file("H\xC3\xB6me\\.velmorin-portable", M)}, NULL, true,
     "H\xC3\xB6me", 1},
    {"pointer file to an unmarked home", {file("game\\.velmorin_builder_home", "..\\Home\n"), dir("Home")}, NULL, true, NULL,
     0},
    {"pointer file beats the game folder's marker",
     {file("game\\.velmorin_builder_home", "..\\Home"), file("Home\\.velmorin-portable", M),
      file("game\\.velmorin-portable", M)},
     NULL, true, "Home", 1},
    {"pointer file with a drive", {file("game\\.velmorin_builder_home", "C:\\x"), file("Home\\.velmorin-portable", M)}, NULL,
     true, NULL, 0},
    {"pointer file with a leading separator", {file("game\\.velmorin_builder_home", "\\x")}, NULL, true, NULL, 0},
    {"pointer file with two lines",
     {file("game\\.velmorin_builder_home", "..\\Home\n..\\Home\n"), file("Home\\.velmorin-portable", M)}, NULL, true,
     NULL, 0},
    {"pointer file with invalid UTF-8",
     {file("game\\.velmorin_builder_home", "..\\Hom\xFF"), file("Home\\.velmorin-portable", M)}, NULL, true, NULL, 0},
    {"pointer file with an overlong form",
     {file("game\\.velmorin_builder_home", "..\\Hom\xC1\xA5"), file("Home\\.velmorin-portable", M)}, NULL, true, NULL, 0},
    {"empty pointer file", {file("game\\.velmorin_builder_home", "")}, NULL, true, NULL, 0},
    {"pointer file of line ends only", {file("game\\.velmorin_builder_home", "\r\n\n")}, NULL, true, NULL, 0},
    {"pointer file of 781 bytes", {file("game\\.velmorin_builder_home", std::string(781, 'a'))}, NULL, true, NULL, 0},
    // The size limit at its edge: the same path, with line ends up to 780
    // bytes and to 781.
    {"pointer file of exactly 780 bytes",
     {file("game\\.velmorin_builder_home", "..\\Home" + std::string(773, '\n')), file("Home\\.velmorin-portable", M)},
     NULL, true, "Home", 1},
    {"pointer file of 781 bytes that is otherwise valid",
     {file("game\\.velmorin_builder_home", "..\\Home" + std::string(774, '\n')), file("Home\\.velmorin-portable", M)},
     NULL, true, NULL, 0},
    {"game folder marker", {file("game\\.velmorin-portable", M)}, NULL, true, "game", 1},
    {"game launcher skips VelmorinBuilder", {file("game\\VelmorinBuilder\\.velmorin-portable", M)}, NULL, true, "fallback",
     0},
    {"builder_local line", {file("game\\velmorin_version.txt", "version=3\nbuilder_local=1\r\n")}, NULL, true, NULL, 0},
    {"builder_local at the end", {file("game\\velmorin_version.txt", "builder_local=1")}, NULL, true, NULL, 0},
    {"builder_local=10", {file("game\\velmorin_version.txt", "builder_local=10\n")}, NULL, true, "fallback", 0},
    {"indented builder_local", {file("game\\velmorin_version.txt", " builder_local=1\n")}, NULL, true, "fallback", 0},
    {"builder_local after NUL",
     {file("game\\velmorin_version.txt", std::string("a\0\nbuilder_local=1\n", 19))}, NULL, true, "fallback", 0},
    {"builder_local beyond 2047 bytes",
     {file("game\\velmorin_version.txt", std::string(2040, 'x') + "\nbuilder_local=1\n")}, NULL, true, "fallback", 0},
    {"builder_local ignored outside the game launcher", {file("w\\x\\y\\z\\velmorin_version.txt", "builder_local=1")}, NULL,
     false, "fallback", 0},
};

class discover : public testing::TestWithParam<discover_case> {};

TEST_P(discover, case_)
{
    const discover_case &c = GetParam();
    std::wstring root = temp_folder(L"disc");
    for (const entry &e : c.files) {
        std::wstring p = root + L"\\" + widen(e.rel);
        if (e.folder)
            make_dirs(p);
        else
            write_bytes(p, e.bytes);
    }
    std::wstring exe = root + L"\\" + (c.game ? game_rel : setup_rel);
    std::wstring fallback = root + L"\\fallback";
    std::wstring explicit_home;
    if (c.explicit_rel)
        explicit_home = c.explicit_rel[0] == '!' ? widen(c.explicit_rel + 1) : root + L"\\" + widen(c.explicit_rel);

    vb_home h;
    memset(&h, 0x55, sizeof h);
    int r = vb_home_discover(&h, c.explicit_rel ? explicit_home.c_str() : NULL, exe.c_str(), fallback.c_str(), c.game);
    if (c.want) {
        std::wstring want = *c.want ? root + L"\\" + widen(c.want) : root;
        EXPECT_EQ(1, r);
        EXPECT_EQ(narrow(want), narrow(h.path));
        EXPECT_EQ(c.portable, h.portable);
    } else {
        EXPECT_EQ(0, r);
        EXPECT_EQ(L'\0', h.path[0]) << "a failed discovery leaves a cleared record";
        EXPECT_EQ(0, h.portable);
    }
    remove_tree(root);
}

INSTANTIATE_TEST_SUITE_P(home, discover, testing::ValuesIn(cases), [](const testing::TestParamInfo<discover_case> &i) {
    std::string n;
    for (const char *p = i.param.name; *p; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

TEST(discover_limits, explicit_home_over_240_characters_fails)
{
    std::wstring root = temp_folder(L"long");
    std::wstring home = root + L"\\" + std::wstring(241 - root.size() - 1, L'h');
    ASSERT_EQ(241u, home.size());
    vb_home h;
    EXPECT_EQ(0, vb_home_discover(&h, home.c_str(), L"C:\\x\\setup.exe", L"C:\\fallback", 0));
    home.pop_back();
    EXPECT_EQ(1, vb_home_discover(&h, home.c_str(), L"C:\\x\\setup.exe", L"C:\\fallback", 0));
    EXPECT_EQ(narrow(home), narrow(h.path));
    remove_tree(root);
}

// As the game launcher, the game folder may have 236 characters: the path
// of its pointer file must fit. That bound comes first, so a folder of 237 or
// 238 characters fails even without a pointer file, whose own bound (238,
// for the version file) it would meet.
TEST(discover_limits, game_folder_of_236_characters_and_not_more)
{
    std::wstring root = temp_folder(L"game");
    std::wstring home = root + L"\\Home";
    write_bytes(home + L"\\.velmorin-portable", "Velmorin Builder portable home v1\n");
    for (size_t len : {236u, 237u, 238u}) {
        std::wstring game = root + L"\\" + std::wstring(len - root.size() - 1, L'g');
        ASSERT_EQ(len, game.size());
        make_dirs(game);
        std::wstring exe = game + L"\\velmorin.exe";
        vb_home h;
        // Without a pointer file: the per-user fall-back, within the bound.
        EXPECT_EQ(len <= 236 ? 1 : 0, vb_home_discover(&h, NULL, exe.c_str(), L"C:\\fallback", 1)) << len;
        // With one that leads to a marked home: that home, within the bound.
        std::string rel = "..\\Home";
        write_bytes(game + L"\\.velmorin_builder_home", rel);
        int r = vb_home_discover(&h, NULL, exe.c_str(), L"C:\\fallback", 1);
        EXPECT_EQ(len <= 236 ? 1 : 0, r) << len;
        if (r) {
            EXPECT_EQ(narrow(home), narrow(h.path));
            EXPECT_EQ(1, h.portable);
        }
        remove_tree(game);
    }
    remove_tree(root);
}

TEST(discover_limits, long_setup_folder_fails_without_marker)
{
    // The "VelmorinBuilder" folder inside a setup folder of 225 characters
    // is too long for its marker path: discovery fails instead of falling back.
    std::wstring root = temp_folder(L"lf");
    std::wstring folder = root + L"\\" + std::wstring(225 - root.size() - 1, L'f');
    std::wstring exe = folder + L"\\setup.exe";
    vb_home h;
    EXPECT_EQ(0, vb_home_discover(&h, NULL, exe.c_str(), L"C:\\fallback", 0));
    folder.pop_back();
    exe = folder + L"\\setup.exe";
    EXPECT_EQ(1, vb_home_discover(&h, NULL, exe.c_str(), L"C:\\fallback", 0));
    EXPECT_STREQ(L"C:\\fallback", h.path);
    remove_tree(root);
}

// A valid marker at the root of a drive is no home: discovery fails when the
// walk reaches it. The test harness maps a spare drive letter to an empty
// folder and names it in VELMORIN_TEST_DRIVE.
TEST(discover_limits, marker_at_drive_root_fails)
{
    wchar_t letter[8];
    DWORD n = GetEnvironmentVariableW(L"VELMORIN_TEST_DRIVE", letter, 8);
    ASSERT_EQ(2u, n) << "VELMORIN_TEST_DRIVE must name the test drive, e.g. Q:";
    std::wstring drive = std::wstring(letter) + L"\\";
    std::wstring marker = drive + L".velmorin-portable";
    write_bytes(marker, M + "\n");
    vb_home h;
    EXPECT_EQ(-1, vb_home_marked(drive.c_str()));
    EXPECT_EQ(0, vb_home_discover(&h, NULL, (drive + L"a\\setup.exe").c_str(), L"C:\\fallback", 0));
    // Without the marker the walk checks a and the root, then falls back.
    DeleteFileW(marker.c_str());
    EXPECT_EQ(1, vb_home_discover(&h, NULL, (drive + L"a\\setup.exe").c_str(), L"C:\\fallback", 0));
    EXPECT_STREQ(L"C:\\fallback", h.path);
}

struct full_case {
    const wchar_t *in;
    const wchar_t *out; // NULL: refused
};

TEST(vb_home_full, forms)
{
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
            EXPECT_EQ(0, r) << narrow(c.in);
        }
    }
}

TEST(vb_home_parent, steps)
{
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

} // namespace
