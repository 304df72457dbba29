#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "app/app.h"
#include "home/home.h"
#include "home/layout.h"
#include "install/records.h"
#include "support/fake_platform.h"
#include "support/fs.h"
#include "support/lists.h"
#include "support/parts.h"

namespace
{

TEST(part_folder, table)
{
    struct {
        setup_part part;
        const wchar_t *folder; // NULL: none
    } cases[] = {
        {make_part(".", "-", "-", "https://h/r/VelmorinBuilder-emsdk-3.1.zip"), L"VelmorinBuilder\\tools\\emsdk"},
        {make_part(".", "-", "-", "https://h/r/velmorinbuilder-emsdk-3.1.zip"), NULL},
        {make_part(".", "-", "-", "https://h/r/VelmorinBuilder-emsdkx-1.zip"), NULL},
        {make_part(".", "-", "-", "VelmorinBuilder-python-3.zip"), L"VelmorinBuilder\\tools\\python"},
        {make_part(".", "-", "-", "https://h/VelmorinBuilder-third_party-1.zip"),
         L"VelmorinBuilder\\tools\\third_party"},
        {make_part(".", "-", "-", "https://h/VelmorinBuilder-wgpu-native-2.zip"),
         L"VelmorinBuilder\\tools\\wgpu-native"},
        {make_part(".", "-", "-", "https://h/VelmorinBuilder-cpm-2.zip"), L"VelmorinBuilder\\tools\\cpm"},
        {make_part(".", "a", "b", "https://h/VelmorinBuilder-cpm-2.zip"), L"VelmorinBuilder\\tools\\cpm"},
        {make_part("a/b", "x", "y", "https://h/other.zip"), L"a\\b\\y"},
        {make_part("a", "x", "-", "https://h/other.zip"), NULL},
        {make_part(".", "-", "-", "https://h/VelmorinBuilder.zip"), NULL},
    };
    for (auto &c : cases) {
        wchar_t out[260];
        int r = part_folder(&c.part, out);
        EXPECT_EQ(c.folder ? 1 : 0, r) << c.part.url;
        if (c.folder && r) {
            EXPECT_STREQ(c.folder, out);
        }
    }
}

TEST(records, read_write_and_parts)
{
    std::wstring root = temp_folder(L"rec");
    std::wstring cur = root + L"\\current.txt";
    write_record(cur.c_str(), "1.0");
    EXPECT_EQ("1.0", read_bytes(cur));
    char got[128];
    write_bytes(cur, "B\r\nmore");
    read_record(cur.c_str(), got);
    EXPECT_STREQ("B", got);
    write_bytes(cur, std::string(200, 'x'));
    read_record(cur.c_str(), got);
    EXPECT_EQ(std::string(127, 'x'), got);
    read_record((root + L"\\missing.txt").c_str(), got);
    EXPECT_STREQ("", got);

    setup_part parts[3] = {make_part("a", "x", "y", "https://h/1.zip", '1'),
                           make_part(".", "-", "-", "https://h/2.zip", '2'),
                           make_part(".", "-", "-", "https://h/VelmorinBuilder-cpm-3.zip", '3')};
    write_parts(root.c_str(), parts, 3);
    EXPECT_EQ(std::string(64, '1') + "\n" + std::string(64, '3') + "\n", read_bytes(root + L"\\parts.txt"));
    remove_tree(root);
}

// A record is replaced whole or not at all: a failed move leaves the old
// record as it was and no temporary file, and tells the error. A record
// that another program holds (a --launch reading it) is waited for, 20
// attempts 50 ms apart; other errors are not.
TEST(records, a_failed_write_keeps_the_old_record)
{
    struct {
        const char *what;
        injected_failure fault;
        int ok;
        int calls;
    } cases[] = {
        {"disk full", always_failing(ERROR_DISK_FULL), 0, 1},
        {"held for good", always_failing(ERROR_SHARING_VIOLATION), 0, 20},
        {"held for a moment", {2, ERROR_SHARING_VIOLATION}, 1, 3},
    };
    for (auto &c : cases) {
        std::wstring root = temp_folder(L"recw");
        std::wstring cur = root + L"\\current.txt";
        write_bytes(cur, "1.0");
        fake_platform fake;
        fake.replace_fault = c.fault;
        {
            platform_scope use(fake);
            SetLastError(0);
            EXPECT_EQ(c.ok, write_record(cur.c_str(), "2.0")) << c.what;
            if (!c.ok) {
                EXPECT_EQ(c.fault.error, GetLastError()) << c.what;
            }
        }
        EXPECT_EQ(c.calls, fake.replace_fault.calls) << c.what;
        EXPECT_EQ(std::vector<DWORD>(c.calls - 1, 50), fake.pauses) << c.what;
        EXPECT_EQ(c.ok ? "2.0" : "1.0", read_bytes(cur)) << c.what;
        EXPECT_FALSE(exists(cur + L".tmp")) << c.what;
        EXPECT_EQ(1, write_record(cur.c_str(), "2.0")) << c.what;
        EXPECT_EQ("2.0", read_bytes(cur)) << c.what;
        EXPECT_FALSE(exists(cur + L".tmp")) << c.what;
        remove_tree(root);
    }
}

// Windows refuses to replace a read-only file (Wine replaces it): the
// refusal is injected to show that a read-only record is still replaced.
class read_only_refusing_platform : public fake_platform
{
  public:
    int replace_file(const wchar_t *from, const wchar_t *to) override
    {
        DWORD attrs = GetFileAttributesW(to);
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        return fake_platform::replace_file(from, to);
    }
};

TEST(records, a_read_only_record_is_replaced)
{
    std::wstring root = temp_folder(L"recro");
    std::wstring cur = root + L"\\current.txt";
    write_bytes(cur, "1.0");
    SetFileAttributesW(cur.c_str(), FILE_ATTRIBUTE_READONLY);
    {
        read_only_refusing_platform refusing;
        platform_scope use(refusing);
        EXPECT_EQ(1, write_record(cur.c_str(), "2.0"));
    }
    EXPECT_EQ("2.0", read_bytes(cur));
    remove_tree(root);
}

// When current.txt cannot name the new version, it must not go on naming a
// version that a take-over emptied (installed.txt gone): the record goes, or
// when it cannot, the emptied folder goes to ".gone". A whole version stays
// named. The new version stays published either way, and the run goes on.
TEST(records, a_current_record_that_cannot_be_written_never_names_an_emptied_version)
{
    struct {
        const char *what;
        int whole;           // the old version still has installed.txt
        int held;            // current.txt is held open without delete sharing
        const char *current; // what is left of current.txt ("-": none)
        int old_left;        // versions\1.0 still there (else versions\1.0.gone)
    } cases[] = {
        {"whole", 1, 0, "1.0", 1},
        {"emptied", 0, 0, "-", 1},
        {"emptied-held", 0, 1, "1.0", 0},
    };
    for (auto &c : cases) {
        std::wstring v = temp_folder(L"recf");
        make_dirs(v + L"\\2.0");
        write_bytes(v + L"\\1.0\\VelmorinBuilder\\VelmorinBuilder.exe", "MZ");
        if (c.whole)
            write_bytes(v + L"\\1.0\\installed.txt", "1.0");
        write_bytes(v + L"\\current.txt", "1.0");
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.held)
            held = CreateFileW((v + L"\\current.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                               NULL);
        {
            fake_platform refusing;
            refusing.replace_fault = always_failing(ERROR_WRITE_PROTECT);
            platform_scope use(refusing);
            setup_list list = list_tagged("2.0");
            int recorded = -1;
            EXPECT_TRUE(update_records(v.c_str(), (v + L"\\2.0").c_str(), &list, "", 0, &recorded).ok()) << c.what;
            EXPECT_EQ(0, recorded) << c.what;
        }
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        EXPECT_EQ(c.current, exists(v + L"\\current.txt") ? read_bytes(v + L"\\current.txt") : "-") << c.what;
        EXPECT_EQ(c.old_left != 0, exists(v + L"\\1.0\\VelmorinBuilder\\VelmorinBuilder.exe")) << c.what;
        EXPECT_EQ(c.old_left == 0, exists(v + L"\\1.0.gone\\VelmorinBuilder\\VelmorinBuilder.exe")) << c.what;
        EXPECT_TRUE(exists(v + L"\\2.0")) << c.what;
        remove_tree(v);
    }
}

// When neither the record nor the emptied version can be moved out of the
// way, the run fails with the path and the error, and deletes nothing.
TEST(records, a_current_record_stuck_on_an_emptied_version_fails_the_run)
{
    std::wstring v = temp_folder(L"current");
    make_dirs(v + L"\\2.0");
    make_dirs(v + L"\\1.0");
    write_bytes(v + L"\\1.0.gone", "a file where the folder would go");
    write_bytes(v + L"\\current.txt", "1.0");
    HANDLE held =
        CreateFileW((v + L"\\current.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    result r;
    {
        fake_platform refusing;
        refusing.replace_fault = always_failing(ERROR_WRITE_PROTECT);
        platform_scope use(refusing);
        setup_list list = list_tagged("2.0");
        int recorded = -1;
        r = update_records(v.c_str(), (v + L"\\2.0").c_str(), &list, "", 0, &recorded);
    }
    CloseHandle(held);
    EXPECT_EQ("Could not record the new version in " + narrow(v) +
                  "\\current.txt (Windows error 19). The version is installed: run the setup again.",
              narrow(r.message()));
    EXPECT_EQ(19u, r.error());
    EXPECT_EQ("1.0", read_bytes(v + L"\\current.txt"));
    EXPECT_TRUE(exists(v + L"\\1.0"));
    remove_tree(v);
}

// On a full drive nothing is moved out of the way: the run fails with the
// drive's message before current.txt changes, and the version it names (which
// gets back what it lent) stays current.
TEST(records, a_full_drive_keeps_current_txt_and_fails_the_run)
{
    std::wstring v = temp_folder(L"recfull");
    make_dirs(v + L"\\2.0");
    write_bytes(v + L"\\1.0\\.velmorin-lent", "1.0\n2.0\n");
    write_bytes(v + L"\\current.txt", "1.0");
    result r;
    int recorded = -1;
    {
        fake_platform full_disk;
        full_disk.replace_fault = always_failing(ERROR_DISK_FULL);
        platform_scope use(full_disk);
        setup_list list = list_tagged("2.0");
        r = update_records(v.c_str(), (v + L"\\2.0").c_str(), &list, "", 0, &recorded);
    }
    EXPECT_EQ(0, recorded);
    EXPECT_EQ((DWORD)ERROR_DISK_FULL, r.error());
    EXPECT_EQ(0u, narrow(r.message()).find("The drive of " + narrow(v) + " is full (")) << narrow(r.message());
    EXPECT_EQ("1.0", read_bytes(v + L"\\current.txt"));
    EXPECT_TRUE(exists(v + L"\\1.0\\.velmorin-lent"));
    EXPECT_FALSE(exists(v + L"\\1.0.gone"));
    remove_tree(v);
}

TEST(records, update_from_a_to_b_and_again)
{
    std::wstring versions = temp_folder(L"upd");
    std::wstring version = versions + L"\\B";
    // Published: its installed.txt comes before the records.
    write_bytes(version + L"\\installed.txt", "B");
    setup_list list = list_tagged("B");
    list.parts[0] = make_part(".", "-", "-", "https://h/VelmorinBuilder-cpm-3.zip", 'c');
    list.part_count = 1;
    int recorded = 0;

    EXPECT_TRUE(update_records(versions.c_str(), version.c_str(), &list, "", 0, &recorded).ok());
    EXPECT_EQ("B", read_bytes(versions + L"\\current.txt"));
    EXPECT_FALSE(exists(versions + L"\\previous.txt")) << "a first install writes no previous record";
    EXPECT_EQ(std::string(64, 'c') + "\n", read_bytes(version + L"\\parts.txt"));

    // A current.txt naming a folder without the setup's proof names no
    // version: it never becomes previous.txt's.
    write_bytes(versions + L"\\current.txt", "A");
    write_bytes(versions + L"\\A\\notes.txt", "the user's");
    EXPECT_TRUE(update_records(versions.c_str(), version.c_str(), &list, "", 0, &recorded).ok());
    EXPECT_FALSE(exists(versions + L"\\previous.txt"));
    EXPECT_EQ("B", read_bytes(versions + L"\\current.txt"));

    write_bytes(versions + L"\\current.txt", "A");
    write_bytes(versions + L"\\A\\installed.txt", "A");
    EXPECT_TRUE(update_records(versions.c_str(), version.c_str(), &list, "", 0, &recorded).ok());
    EXPECT_EQ("A", read_bytes(versions + L"\\previous.txt"));
    EXPECT_EQ("B", read_bytes(versions + L"\\current.txt"));

    // The same tag again writes nothing: the edited record stays as it is.
    write_bytes(versions + L"\\current.txt", "B\r\n");
    EXPECT_TRUE(update_records(versions.c_str(), version.c_str(), &list, "", 0, &recorded).ok());
    EXPECT_EQ("B\r\n", read_bytes(versions + L"\\current.txt"));
    EXPECT_EQ("A", read_bytes(versions + L"\\previous.txt"));
    remove_tree(versions);
}

} // namespace
