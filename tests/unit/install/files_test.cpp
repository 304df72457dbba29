#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"
#include "home/layout.h"
#include "support/fake_platform.h"
#include "support/fs.h"

namespace
{

bool exists(const std::wstring &p)
{
    return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every folder of an extended-length path (\\?\C:\...), past 259 characters.
bool make_dirs_long(const std::wstring &path)
{
    for (size_t i = path.find(L'\\', 7); i != std::wstring::npos; i = path.find(L'\\', i + 1))
        CreateDirectoryW(path.substr(0, i).c_str(), NULL);
    CreateDirectoryW(path.c_str(), NULL);
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(retry_schedule, product_waits_and_statuses)
{
    const int want[7] = {3, 6, 12, 20, 30, 45, 60};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(want[i], waits[i]);
    EXPECT_EQ(1000u, os().wait_unit_ms()) << "the product waits whole seconds";
    const DWORD pass[] = {0, 200, 206, 403, 408, 429, 500, 503, 599};
    const DWORD stop[] = {301, 400, 401, 404, 410, 499};
    for (DWORD s : pass)
        EXPECT_TRUE(retryable_status(s)) << s;
    for (DWORD s : stop)
        EXPECT_FALSE(retryable_status(s)) << s;
}

setup_part make_part(const char *dir, const char *from, const char *to, const char *url, char fill = 'a')
{
    setup_part p;
    memset(&p, 0, sizeof p);
    memset(p.sha256, fill, 64);
    strcpy(p.dir, dir);
    strcpy(p.rename_from, from);
    strcpy(p.rename_to, to);
    strcpy(p.url, url);
    return p;
}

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
            setup_list list;
            memset(&list, 0, sizeof list);
            strcpy(list.tag, "2.0");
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
        setup_list list;
        memset(&list, 0, sizeof list);
        strcpy(list.tag, "2.0");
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
        setup_list list;
        memset(&list, 0, sizeof list);
        strcpy(list.tag, "2.0");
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

TEST(records, update_from_a_to_b_and_again)
{
    std::wstring versions = temp_folder(L"upd");
    std::wstring version = versions + L"\\B";
    // Published: its installed.txt comes before the records.
    write_bytes(version + L"\\installed.txt", "B");
    setup_list list;
    memset(&list, 0, sizeof list);
    strcpy(list.tag, "B");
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

TEST(rmtree, deletes_read_only_files_and_never_enters_links)
{
    std::wstring root = temp_folder(L"rm");
    std::wstring outside = root + L"\\outside";
    write_bytes(outside + L"\\keep.txt", "keep");
    std::wstring tree = root + L"\\tree";
    write_bytes(tree + L"\\a\\b\\ro.txt", "x");
    write_bytes(tree + L"\\c\\d.txt", "x");
    SetFileAttributesW((tree + L"\\a\\b\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(make_link(tree + L"\\a\\link", outside));
    rmtree(tree.c_str());
    // Wine cannot remove a Unix link to a folder that holds files, so the
    // link (and the folders above it) may stay; its target must not be touched.
    EXPECT_FALSE(exists(tree + L"\\a\\b"));
    EXPECT_FALSE(exists(tree + L"\\c"));
    EXPECT_EQ("keep", read_bytes(outside + L"\\keep.txt"));

    std::wstring link = root + L"\\link";
    ASSERT_TRUE(make_link(link, outside));
    rmtree(link.c_str());
    EXPECT_EQ("keep", read_bytes(outside + L"\\keep.txt")) << "a link given as the tree is never entered";

    rmtree((root + L"\\missing").c_str());
    rmtree((outside + L"\\keep.txt").c_str());
    EXPECT_TRUE(exists(outside + L"\\keep.txt")) << "a plain file is left alone";
}

// A backup or ".gone" name makes every path inside a version longer: a tree
// whose paths fit under the 259 characters before the rename must still go
// after it.
TEST(rmtree, deletes_paths_longer_than_259_characters)
{
    std::wstring root = temp_folder(L"rml");
    std::wstring tree = root + L"\\1.0.rollback-4242-123456789";
    std::wstring deep = L"\\\\?\\" + tree;
    while (deep.size() < 330)
        deep += L"\\" + std::wstring(40, L'd');
    ASSERT_TRUE(make_dirs_long(deep));
    HANDLE h = CreateFileW((deep + L"\\file.txt").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    SetFileAttributesW((deep + L"\\file.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    write_bytes(tree + L"\\short.txt", "x");
    rmtree(tree.c_str());
    EXPECT_FALSE(exists(tree));
    remove_tree(root);
}

// Uses up the thread's stack until less than 64 KiB are left, then deletes
// the tree: a walk that recursed, at several hundred bytes a level, would
// overflow what is left.
static const wchar_t *g_deep_tree;

static DWORD rmtree_when_the_stack_is_short(void)
{
    volatile char here = 0;
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    if ((ULONG_PTR)&here - low > 64 * 1024) {
        volatile char fill[4096];
        fill[0] = here;
        return rmtree_when_the_stack_is_short() + fill[0];
    }
    rmtree(g_deep_tree);
    return here;
}

DWORD WINAPI rmtree_thread(void *)
{
    return rmtree_when_the_stack_is_short();
}

// (Wine resolves every piece of a path on each call, so a deeper tree than
// this one costs minutes to make here.)
TEST(rmtree, deletes_a_deep_tree_with_little_stack_left)
{
    std::wstring root = temp_folder(L"rmd");
    std::wstring tree = root + L"\\deep";
    std::wstring path = L"\\\\?\\" + tree;
    ASSERT_TRUE(make_dirs_long(path));
    for (int level = 0; level < 300; level++) {
        path += L"\\d";
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), NULL)) << level;
    }
    HANDLE h = CreateFileW((path + L"\\f").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    g_deep_tree = tree.c_str();
    HANDLE t = CreateThread(NULL, 0, rmtree_thread, NULL, 0, NULL);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(t, 60000));
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(0u, code) << "the thread ended with an exception";
    EXPECT_FALSE(exists(tree));
    remove_tree(root);
}

// A per-user take-over deletes the current version's installed.txt before it
// moves the part's folder out; when the move then fails, nothing left the
// version, and it counts as installed again.
TEST(reuse_part, a_move_that_fails_gives_the_version_its_installed_record_back)
{
    std::wstring v = temp_folder(L"reuse");
    setup_part python = make_part(".", "-", "-", "https://h/VelmorinBuilder-python-3.zip", 'p');
    write_bytes(v + L"\\current.txt", "1.0");
    write_bytes(v + L"\\1.0\\installed.txt", "1.0");
    write_bytes(v + L"\\1.0\\parts.txt", std::string(64, 'p') + "\n");
    write_bytes(v + L"\\1.0\\VelmorinBuilder\\tools\\python\\python.exe", "py");
    // A file where the new version's tools folder would go: the move fails.
    std::wstring staging = v + L"\\2.0.part";
    write_bytes(staging + L"\\VelmorinBuilder\\tools", "a file");
    EXPECT_EQ(0, reuse_part(&python, 1, 1, v.c_str(), staging.c_str(), "2.0", 0));
    EXPECT_EQ("1.0", read_bytes(v + L"\\1.0\\installed.txt"));
    EXPECT_EQ("py", read_bytes(v + L"\\1.0\\VelmorinBuilder\\tools\\python\\python.exe"));

    // Without the obstacle the folder moves, and the version is no longer whole.
    DeleteFileW((staging + L"\\VelmorinBuilder\\tools").c_str());
    EXPECT_EQ(1, reuse_part(&python, 1, 1, v.c_str(), staging.c_str(), "2.0", 0));
    EXPECT_FALSE(exists(v + L"\\1.0\\installed.txt"));
    EXPECT_EQ("py", read_bytes(staging + L"\\VelmorinBuilder\\tools\\python\\python.exe"));
    remove_tree(v);
}

// A link anywhere from the base down to the path (the base and the path
// included) carries a move or an unpack elsewhere.
TEST(link_on_way, finds_a_link_on_every_piece)
{
    std::wstring root = temp_folder(L"low");
    std::wstring outside = root + L"\\outside";
    make_dirs(outside + L"\\python");
    std::wstring v = root + L"\\versions\\1.0";
    make_dirs(v + L"\\VelmorinBuilder\\plain\\python");
    ASSERT_TRUE(make_link(v + L"\\VelmorinBuilder\\tools", outside));
    ASSERT_TRUE(make_link(v + L"\\VelmorinBuilder\\plain\\linked", outside));
    ASSERT_TRUE(make_link(root + L"\\versions\\2.0", v));
    struct {
        std::wstring base, path;
        int link;
    } cases[] = {
        {v, v + L"\\VelmorinBuilder\\plain\\python", 0},
        {v, v + L"\\VelmorinBuilder\\plain\\new\\deeper", 0},
        {v, v, 0},
        {v, v + L"\\VelmorinBuilder\\tools\\python", 1},
        {v, v + L"\\VelmorinBuilder\\tools", 1},
        {v, v + L"\\VelmorinBuilder\\plain\\linked", 1},
        {root + L"\\versions\\2.0", root + L"\\versions\\2.0\\VelmorinBuilder", 1},
        {v, root + L"\\versions\\1.0x\\a", 1},
        {v, outside, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.link, link_on_way(c.base.c_str(), c.path.c_str())) << narrow(c.path);
    remove_tree(root);
}

TEST(copy_part_tree, copies_whole_trees_and_refuses_links)
{
    std::wstring root = temp_folder(L"cp");
    write_bytes(root + L"\\src\\a.txt", "A");
    write_bytes(root + L"\\src\\sub\\deep\\b.txt", "B");
    make_dirs(root + L"\\src\\empty");
    EXPECT_EQ(1, copy_part_tree((root + L"\\src").c_str(), (root + L"\\dst").c_str()));
    EXPECT_EQ("A", read_bytes(root + L"\\dst\\a.txt"));
    EXPECT_EQ("B", read_bytes(root + L"\\dst\\sub\\deep\\b.txt"));
    EXPECT_TRUE(exists(root + L"\\dst\\empty"));
    EXPECT_EQ(0, copy_part_tree((root + L"\\src").c_str(), (root + L"\\dst").c_str())) << "target exists";

    ASSERT_TRUE(make_link(root + L"\\src\\sub\\link", root + L"\\dst"));
    EXPECT_EQ(0, copy_part_tree((root + L"\\src").c_str(), (root + L"\\dst2").c_str()));
    EXPECT_EQ(0, copy_part_tree((root + L"\\missing").c_str(), (root + L"\\dst3").c_str()));
    remove_tree(root);
}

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
        denied.move_fault = always_failing(ERROR_ACCESS_DENIED);
        platform_scope use(denied);
        setup_list list;
        memset(&list, 0, sizeof list);
        strcpy(list.tag, "1.0");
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
    setup_list list;
    memset(&list, 0, sizeof list);
    strcpy(list.tag, "1.0");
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
    setup_list list;
    memset(&list, 0, sizeof list);
    strcpy(list.tag, "1.0");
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
