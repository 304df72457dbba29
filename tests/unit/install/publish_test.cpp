// Publication: the publishing move and the swap of a staged version.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "home/layout.h"
#include "install/publish.h"
#include "support/fake_platform.h"
#include "support/fs.h"
#include "support/lists.h"
#include "support/parts.h"

namespace
{

// Wine moves folders even while a file inside is held open, so the waits of
// the publication moves are shown with an injected move; the pauses between
// attempts are the platform's, 250 ms each, and none is slept here.
TEST(move_published, retries_only_sharing_and_access_errors)
{
    std::wstring root = temp_folder(L"mv");
    struct {
        DWORD error;
        int fail_times;
        int ok;
        int calls;
    } cases[] = {
        {ERROR_SHARING_VIOLATION, 3, 1, 4},
        {ERROR_ACCESS_DENIED, 79, 1, 80},
        {ERROR_ACCESS_DENIED, 80, 0, 80},
        {ERROR_PATH_NOT_FOUND, 1, 0, 1},
    };
    for (auto &c : cases) {
        make_dirs(root + L"\\from");
        fake_platform fake;
        fake.move_fault = {c.fail_times, c.error};
        platform_scope use(fake);
        DWORD error = 0;
        int r = move_published((root + L"\\from").c_str(), (root + L"\\to").c_str(), &error);
        EXPECT_EQ(c.ok, r) << c.error << " x" << c.fail_times;
        EXPECT_EQ(c.calls, fake.move_fault.calls) << c.error << " x" << c.fail_times;
        EXPECT_EQ(std::vector<DWORD>(c.calls - 1, 250), fake.pauses) << c.error << " x" << c.fail_times;
        if (!c.ok) {
            EXPECT_EQ(c.error, error);
        }
        EXPECT_EQ(c.ok == 1, exists(root + L"\\to"));
        remove_tree(root + L"\\to");
        remove_tree(root + L"\\from");
    }
    remove_tree(root);
}

void complete_builder(const std::wstring &folder)
{
    write_bytes(folder + L"\\VelmorinBuilder.exe", "MZ");
    for (const wchar_t *name : required)
        write_bytes(folder + L"\\" + name, "x");
}

// A swap that keeps failing gets the version folder back from the backup, and
// the message names the folder and the swap's error. A per-user home too:
// the version of the tag is the one current.txt may name.
TEST(publish_version, swap_failure_restores_the_backup)
{
    std::wstring v = temp_folder(L"publish");
    complete_builder(v + L"\\1.0.part\\VelmorinBuilder");
    write_bytes(v + L"\\1.0\\old.txt", "old");
    result r;
    {
        fake_platform denied;
        // The old version moves aside; the swap and its retries are refused,
        // and the way back is not.
        denied.move_fault = {80, ERROR_ACCESS_DENIED, 0, 1};
        platform_scope use(denied);
        setup_list list = list_tagged("1.0");
        r = publish_version((v + L"\\1.0.part").c_str(), (v + L"\\1.0").c_str(),
                            L"VelmorinBuilder/VelmorinBuilder.exe", &list, 0);
    }
    EXPECT_EQ("Could not finish installing into " + narrow(v) +
                  "\\1.0 (Windows error 5). A preserved repair backup, if restoration was blocked, is beside it as "
                  ".rollback-*.",
              narrow(r.message()));
    EXPECT_EQ("old", read_bytes(v + L"\\1.0\\old.txt"));
    EXPECT_TRUE(exists(v + L"\\1.0.part\\VelmorinBuilder\\VelmorinBuilder.exe"));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((v + L"\\1.0.rollback-*").c_str(), &fd);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h) << "no backup left behind";
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    remove_tree(v);
}

// In a portable home, a backup name that does not fit fails the run with the
// message of a path too long there, before anything moves.
TEST(publish_version, backup_name_too_long_in_a_portable_home)
{
    std::wstring v = temp_folder(L"backup");
    // The version fits with room for its own files; with ".rollback-<pid>-<ticks>" it does not.
    std::wstring version = v + L"\\" + std::wstring(250 - v.size(), L'v');
    complete_builder(v + L"\\s.part\\VelmorinBuilder");
    write_bytes(version + L"\\a.txt", "old");
    setup_list list = list_tagged("1.0");
    result r =
        publish_version((v + L"\\s.part").c_str(), version.c_str(), L"VelmorinBuilder/VelmorinBuilder.exe", &list, 1);
    EXPECT_EQ("A path in this portable installation is too long for the Windows setup. Use a shorter Builder home.",
              narrow(r.message()));
    EXPECT_EQ("old", read_bytes(version + L"\\a.txt"));
    EXPECT_TRUE(exists(v + L"\\s.part\\VelmorinBuilder\\VelmorinBuilder.exe"));
    remove_tree(v);
}

TEST(publish_version, reinstall_replaces_the_folder_and_drops_the_backup)
{
    std::wstring v = temp_folder(L"pub");
    complete_builder(v + L"\\1.0.part\\VelmorinBuilder");
    write_bytes(v + L"\\1.0\\old.txt", "old");
    setup_list list = list_tagged("1.0");
    list.parts[0] = make_part(".", "-", "-", "https://h/VelmorinBuilder-cpm-1.zip", 'd');
    list.part_count = 1;
    EXPECT_TRUE(publish_version((v + L"\\1.0.part").c_str(), (v + L"\\1.0").c_str(),
                                L"VelmorinBuilder/VelmorinBuilder.exe", &list, 0)
                    .ok());
    EXPECT_FALSE(exists(v + L"\\1.0\\old.txt"));
    EXPECT_FALSE(exists(v + L"\\1.0.part"));
    EXPECT_EQ("1.0", read_bytes(v + L"\\1.0\\installed.txt"));
    EXPECT_EQ(std::string(64, 'd') + "\n", read_bytes(v + L"\\1.0\\parts.txt"));
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((v + L"\\*.rollback-*").c_str(), &fd);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    remove_tree(v);
}

} // namespace
