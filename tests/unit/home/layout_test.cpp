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

} // namespace
