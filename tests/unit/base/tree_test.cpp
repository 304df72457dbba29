// The tree walks: deleting, copying and the links on the way into a tree.
#include <gtest/gtest.h>
#include <string>
#include "base/tree.h"
#include "support/fs.h"

namespace
{

// Every folder of an extended-length path (\\?\C:\...), past 259 characters.
bool make_dirs_long(const std::wstring &path)
{
    for (size_t i = path.find(L'\\', 7); i != std::wstring::npos; i = path.find(L'\\', i + 1))
        CreateDirectoryW(path.substr(0, i).c_str(), NULL);
    CreateDirectoryW(path.c_str(), NULL);
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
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

} // namespace
