// The clean-up of the versions folder.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "install/versions_cleanup.h"
#include "support/fs.h"

namespace
{

// Only what the setup made goes: a version it published (installed.txt or,
// once a take-over emptied it, parts.txt), a folder it staged (its marker),
// a backup and a ".gone" folder. A versions folder of a home chosen by hand
// may hold the user's own folders.
TEST(remove_old_versions, removes_only_the_setup_own_folders)
{
    std::wstring v = temp_folder(L"old");
    // A: named by previous.txt, but without proof of its own; Old: published.
    const wchar_t *folders[] = {L"B",      L"A",      L"Old",  L"Emptied", L"C.part",      L"B.rollback-12-345",
                                L"D.gone", L"E.gone", L"Mine", L"F.part",  L"G.rollback-x"};
    for (const wchar_t *f : folders)
        write_bytes(v + L"\\" + f + L"\\file.txt", "x");
    // What proves a folder the setup's: a record that names it, or the
    // staging mark; a backup or ".gone" name counts only with such proof.
    write_bytes(v + L"\\Old\\installed.txt", "Old");
    write_bytes(v + L"\\Emptied\\parts.txt", "");
    write_bytes(v + L"\\C.part\\.velmorin-staged", "");
    write_bytes(v + L"\\B.rollback-12-345\\installed.txt", "B");
    write_bytes(v + L"\\D.gone\\installed.txt", "D");
    write_bytes(v + L"\\current.txt", "B");
    write_bytes(v + L"\\previous.txt", "A");
    remove_old_versions(v.c_str(), "B");
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((v + L"\\*").c_str(), &fd);
    std::wstring left;
    do {
        if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L".."))
            left += std::wstring(fd.cFileName) + L" ";
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    EXPECT_EQ(9u, std::count(left.begin(), left.end(), L' ')) << narrow(left);
    EXPECT_TRUE(exists(v + L"\\A\\file.txt")) << "a record naming a folder proves nothing of it";
    EXPECT_TRUE(exists(v + L"\\Emptied\\file.txt")) << "a parts.txt alone is anybody's";
    EXPECT_TRUE(exists(v + L"\\E.gone\\file.txt")) << "a .gone name alone is anybody's";
    EXPECT_TRUE(exists(v + L"\\B\\file.txt"));
    EXPECT_TRUE(exists(v + L"\\current.txt"));
    EXPECT_TRUE(exists(v + L"\\previous.txt"));
    EXPECT_TRUE(exists(v + L"\\Mine\\file.txt"));
    EXPECT_TRUE(exists(v + L"\\F.part\\file.txt")) << "a .part folder without the marker is not the setup's";
    EXPECT_TRUE(exists(v + L"\\G.rollback-x\\file.txt"));
    remove_tree(v);
}

} // namespace
