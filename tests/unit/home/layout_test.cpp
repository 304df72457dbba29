#include <gtest/gtest.h>
#include <string>
#include "home/layout.h"
#include "support/fs.h"

namespace
{

// Every path of a run's home, from the home as discovery gives it: single
// separators also under a drive root, where "%ls\\versions" would double one.
TEST(home_layout, names_every_path_of_the_home)
{
    struct {
        const wchar_t *home;
        const wchar_t *versions, *downloads, *lock;
    } cases[] = {
        {L"C:\\Users\\x\\AppData\\Local\\VelmorinBuilder", L"C:\\Users\\x\\AppData\\Local\\VelmorinBuilder\\versions",
         L"C:\\Users\\x\\AppData\\Local\\VelmorinBuilder\\downloads",
         L"C:\\Users\\x\\AppData\\Local\\VelmorinBuilder\\.velmorin-lock"},
        {L"D:\\", L"D:\\versions", L"D:\\downloads", L"D:\\.velmorin-lock"},
        {L"\\\\srv\\share\\vb", L"\\\\srv\\share\\vb\\versions", L"\\\\srv\\share\\vb\\downloads",
         L"\\\\srv\\share\\vb\\.velmorin-lock"},
    };
    for (auto &c : cases) {
        home_layout l;
        ASSERT_TRUE(lay_out_home(c.home, 0, &l).ok()) << narrow(c.home);
        EXPECT_STREQ(c.versions, l.versions);
        EXPECT_STREQ(c.downloads, l.downloads);
        EXPECT_STREQ(c.lock, l.lock);
    }
}

TEST(home_layout, a_version_its_staging_folder_and_a_part_s_download)
{
    home_layout l;
    ASSERT_TRUE(lay_out_home(L"C:\\h", 1, &l).ok());
    wchar_t out[260];
    ASSERT_TRUE(version_path(&l, L"1.0", out).ok());
    EXPECT_STREQ(L"C:\\h\\versions\\1.0", out);
    ASSERT_TRUE(staging_path(&l, L"1.0", out).ok());
    EXPECT_STREQ(L"C:\\h\\versions\\1.0.part", out);
    ASSERT_TRUE(in_version(&l, L"C:\\h\\versions\\1.0", L"installed.txt", out).ok());
    EXPECT_STREQ(L"C:\\h\\versions\\1.0\\installed.txt", out);
    std::wstring sha(64, L'a');
    ASSERT_TRUE(archive_path(&l, sha.c_str(), out).ok());
    std::wstring archive = L"C:\\h\\downloads\\" + sha + L".zip";
    EXPECT_EQ(archive, out);
    ASSERT_TRUE(partial_path(&l, archive.c_str(), out).ok());
    EXPECT_EQ(archive + L".part", out);
    ASSERT_TRUE(resume_path(&l, archive.c_str(), out).ok());
    EXPECT_EQ(archive + L".resume", out);
}

// A name that does not fit fails with the message of the home's kind, at the
// first path that is too long (the lock's name is the longest of the home's
// own): the per-user message shows where it was cut.
TEST(home_layout, names_that_do_not_fit)
{
    const std::string portable_message =
        "A path in this portable installation is too long for the Windows setup. Use a shorter Builder home.";
    // "\\.velmorin-lock" no longer fits, "\\downloads" still does.
    std::wstring home = L"C:\\" + std::wstring(259 - 3 - 14, L'h');
    for (int portable : {0, 1}) {
        home_layout l;
        result r = lay_out_home(home.c_str(), portable, &l);
        std::string cut = narrow(home + L"\\.velmorin-loc");
        EXPECT_EQ(portable ? portable_message
                           : "A path in the Builder home is too long for the Windows setup (" + cut +
                                 "...). Use a shorter Builder home.",
                  narrow(r.message()))
            << portable;
    }
    home_layout l;
    ASSERT_TRUE(lay_out_home(L"C:\\h", 0, &l).ok());
    wchar_t out[260];
    std::wstring tag(259 - 14, L't'); // "C:\\h\\versions\\" and the tag: 259 characters
    EXPECT_TRUE(version_path(&l, tag.c_str(), out).ok());
    EXPECT_TRUE(staging_path(&l, tag.c_str(), out).failed()) << "the staging folder's \".part\" does not fit";
    std::wstring archive = L"C:\\h\\downloads\\" + std::wstring(259 - 15 - 4 - 6, L'a') + L".zip";
    EXPECT_TRUE(partial_path(&l, archive.c_str(), out).ok());
    EXPECT_TRUE(resume_path(&l, archive.c_str(), out).failed()) << "\".resume\" is two characters longer";
}

// The paths formed without a run's layout: the map beside an archive,
// current.txt and a tag's folders in a versions folder; each refused when
// it does not fit, never cut.
TEST(home_layout, paths_beside_an_archive_and_in_a_versions_folder)
{
    std::wstring v = L"C:\\h\\versions";
    std::wstring fits = L"C:\\" + std::wstring(259 - 3 - 4, L'a');  // and ".map": 259 characters
    std::wstring tag_fits(259 - v.size() - 1 - 5, 't');               // and "\\" and ".part"
    std::string tag(tag_fits.begin(), tag_fits.end());
    struct {
        const char *what;
        int (*form)(const std::wstring &in, wchar_t out[260]);
        std::wstring in;
        std::wstring out; // L"": it does not fit
    } cases[] = {
        {"map", [](const std::wstring &a, wchar_t o[260]) { return map_path(a.c_str(), o); }, L"C:\\d\\x.zip",
         L"C:\\d\\x.zip.map"},
        {"map at the limit", [](const std::wstring &a, wchar_t o[260]) { return map_path(a.c_str(), o); }, fits,
         fits + L".map"},
        {"map too long", [](const std::wstring &a, wchar_t o[260]) { return map_path(a.c_str(), o); }, fits + L"a",
         L""},
        {"current.txt", [](const std::wstring &f, wchar_t o[260]) { return current_record_path(f.c_str(), o); },
         v, v + L"\\current.txt"},
        {"current.txt under a root",
         [](const std::wstring &f, wchar_t o[260]) { return current_record_path(f.c_str(), o); }, L"D:\\",
         L"D:\\current.txt"},
        {"current.txt too long",
         [](const std::wstring &f, wchar_t o[260]) { return current_record_path(f.c_str(), o); },
         L"C:\\" + std::wstring(259 - 3 - 11, L'v'), L""},
    };
    for (auto &c : cases) {
        wchar_t out[260];
        EXPECT_EQ(c.out.empty() ? 0 : 1, c.form(c.in, out)) << c.what;
        if (!c.out.empty()) {
            EXPECT_EQ(c.out, out) << c.what;
        }
    }
    wchar_t out[260];
    ASSERT_EQ(1, tag_folder(v.c_str(), "1.0", out));
    EXPECT_STREQ(L"C:\\h\\versions\\1.0", out);
    ASSERT_EQ(1, tag_staging_folder(v.c_str(), "1.0", out));
    EXPECT_STREQ(L"C:\\h\\versions\\1.0.part", out);
    ASSERT_EQ(1, tag_staging_folder(v.c_str(), tag.c_str(), out));
    EXPECT_EQ(v + L"\\" + tag_fits + L".part", out);
    EXPECT_EQ(0, tag_staging_folder(v.c_str(), (tag + "t").c_str(), out));
    EXPECT_EQ(1, tag_folder(v.c_str(), (tag + "t").c_str(), out));
}

// current.txt read in its two steps, and current_tag over both: a tag only
// when it is valid and its folder carries the setup's proof; a path that
// does not fit tells itself apart (-1) from a version that is not there.
TEST(current_tag, names_only_a_proven_version)
{
    struct {
        const char *what;
        const char *current;   // current.txt's bytes (NULL: none)
        const char *proof;     // a file in versions\1.0 (NULL: none)
        const char *proof_text;
        const char *named;     // what current_named gives
        int proven;            // tag_proven of what it named (when it named one)
        const char *tag;       // current_tag
    } cases[] = {
        {"no record", NULL, NULL, NULL, "", 0, ""},
        {"installed", "1.0\r\n", "installed.txt", "1.0", "1.0", 1, "1.0"},
        {"lent", "1.0", ".velmorin-lent", "1.0\n2.0\n", "1.0", 1, "1.0"},
        {"staged", "1.0", ".velmorin-staged", "", "1.0", 1, "1.0"},
        {"another tag's proof", "1.0", "installed.txt", "2.0", "1.0", 0, ""},
        {"no proof", "1.0", "parts.txt", "x", "1.0", 0, ""},
        {"no tag", "..", NULL, NULL, "", 0, ""},
    };
    for (auto &c : cases) {
        std::wstring v = temp_folder(L"cur");
        make_dirs(v + L"\\1.0");
        if (c.current)
            write_bytes(v + L"\\current.txt", c.current);
        if (c.proof)
            write_bytes(v + L"\\1.0\\" + widen(c.proof), c.proof_text);
        char named[128], tag[128];
        EXPECT_EQ(1, current_named(v.c_str(), named)) << c.what;
        EXPECT_STREQ(c.named, named) << c.what;
        if (named[0]) {
            EXPECT_EQ(c.proven, tag_proven(v.c_str(), named)) << c.what;
        }
        current_tag(v.c_str(), tag);
        EXPECT_STREQ(c.tag, tag) << c.what;
        remove_tree(v);
    }
    std::wstring long_versions = L"C:\\" + std::wstring(259 - 3 - 11, L'v'); // "\\current.txt" does not fit
    char out[128];
    EXPECT_EQ(-1, current_named(long_versions.c_str(), out));
    EXPECT_STREQ("", out);
    EXPECT_EQ(0, tag_proven(long_versions.c_str(), "1234567890")) << "its folder's path fits: it is not there";
    EXPECT_EQ(-1, tag_proven(long_versions.c_str(), "12345678901"));
}

// need_path fails where home_path only reports, with the message of the
// home's kind.
TEST(need_path, a_path_that_does_not_fit_fails_with_the_message_of_the_home_kind)
{
    std::wstring p260 = L"C:\\" + std::wstring(257, L'p');
    struct {
        int portable;
        std::string message;
    } cases[] = {
        {1, "A path in this portable installation is too long for the Windows setup. Use a shorter Builder home."},
        {0, "A path in the Builder home is too long for the Windows setup (" + std::string(259, 'p').replace(0, 3, "C:\\") +
                "...). Use a shorter Builder home."},
    };
    for (auto &c : cases) {
        wchar_t buf[260];
        result r = need_path(c.portable, buf, L"%ls", p260.c_str());
        EXPECT_EQ(c.message, narrow(r.message())) << c.portable;
        EXPECT_TRUE(need_path(c.portable, buf, L"%ls", L"C:\\fits").ok()) << c.portable;
    }
}

// Records name folders: a record that no list could carry as its tag reads
// as no record at all.
TEST(records, a_record_that_is_no_tag_reads_as_absent)
{
    std::wstring root = temp_folder(L"rect");
    std::wstring cur = root + L"\\current.txt";
    const char *bad[] = {"..", "..\\x", "C:\\x", "1.0.", "1.0.part", "", "a/b"};
    for (const char *b : bad) {
        write_bytes(cur, b);
        char got[128] = "junk";
        read_tag_record(cur.c_str(), got);
        EXPECT_STREQ("", got) << b;
    }
    // Of a longer line the first 127 bytes count, as for any record.
    write_bytes(cur, std::string(200, 'x'));
    char got[128];
    read_tag_record(cur.c_str(), got);
    EXPECT_EQ(std::string(127, 'x'), got);
    write_bytes(cur, "Beta-1\r\n");
    read_tag_record(cur.c_str(), got);
    EXPECT_STREQ("Beta-1", got);
    remove_tree(root);
}

} // namespace
