#include <gtest/gtest.h>
#include <string>
#include "base/platform.h"
#include "support/fake_platform.h"
#include "support/fs.h"

namespace
{

TEST(platform_scope, puts_a_platform_in_use_for_its_scope_and_then_the_one_before)
{
    platform *product = &os();
    fake_platform outer, inner;
    {
        platform_scope a(outer);
        EXPECT_EQ(&outer, &os());
        {
            platform_scope b(inner);
            EXPECT_EQ(&inner, &os());
        }
        EXPECT_EQ(&outer, &os());
    }
    EXPECT_EQ(product, &os());
}

// The product's moves as the callers rely on them: a move never takes a name
// that exists, a replacement does, and either leaves the source's name free.
// The same holds for the written-through move and the plain rename.
TEST(windows_platform, a_move_needs_a_new_name_and_a_replacement_takes_the_old_one)
{
    struct {
        const char *what;
        int (windows_platform::*move)(const wchar_t *, const wchar_t *);
        int (windows_platform::*replace)(const wchar_t *, const wchar_t *);
    } cases[] = {
        {"move_file, replace_file", &windows_platform::move_file, &windows_platform::replace_file},
        {"move_file_through, rename_over", &windows_platform::move_file_through, &windows_platform::rename_over},
    };
    for (auto &k : cases) {
        std::wstring root = temp_folder(L"plat");
        std::wstring a = root + L"\\a.txt", b = root + L"\\b.txt", c = root + L"\\c.txt";
        write_bytes(a, "A");
        write_bytes(b, "B");
        windows_platform w;
        EXPECT_EQ(0, (w.*k.move)(a.c_str(), b.c_str())) << k.what;
        EXPECT_EQ((DWORD)ERROR_ALREADY_EXISTS, GetLastError()) << k.what;
        EXPECT_EQ("B", read_bytes(b)) << k.what;
        EXPECT_EQ(1, (w.*k.replace)(a.c_str(), b.c_str())) << k.what;
        EXPECT_EQ("A", read_bytes(b)) << k.what;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(a.c_str())) << k.what;
        EXPECT_EQ(1, (w.*k.move)(b.c_str(), c.c_str())) << k.what;
        EXPECT_EQ("A", read_bytes(c)) << k.what;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(b.c_str())) << k.what;
        remove_tree(root);
    }
}

} // namespace
