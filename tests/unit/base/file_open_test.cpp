#include <gtest/gtest.h>
#include <string>
#include "base/file_open.h"
#include "support/fs.h"

namespace
{

// A second open of the file while the first is held, as Windows answers it.
DWORD second_open(const std::wstring &path, DWORD access)
{
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return error;
}

// What each open lets others do while it is held, and what it does to a
// file that is there or missing.
TEST(file_open, each_open_shares_what_its_use_allows)
{
    std::wstring root = temp_folder(L"open");
    std::wstring file = root + L"\\f.txt", missing = root + L"\\none.txt";
    write_bytes(file, "bytes");
    struct {
        const char *what;
        HANDLE (*open)(const wchar_t *path);
        DWORD read_error, write_error; // of a second open meanwhile
    } cases[] = {
        {"open_read", [](const wchar_t *p) { return open_read(p, 0); }, 0, ERROR_SHARING_VIOLATION},
        {"open_read, sequential", [](const wchar_t *p) { return open_read(p, FILE_FLAG_SEQUENTIAL_SCAN); }, 0,
         ERROR_SHARING_VIOLATION},
        {"open_to_flush", open_to_flush, 0, 0},
        {"create_always", create_always, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    };
    for (auto &c : cases) {
        HANDLE h = c.open(file.c_str());
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << c.what;
        EXPECT_EQ(c.read_error, second_open(file, GENERIC_READ)) << c.what;
        EXPECT_EQ(c.write_error, second_open(file, GENERIC_WRITE)) << c.what;
        CloseHandle(h);
    }
    EXPECT_EQ("", read_bytes(file)) << "create_always empties the file";
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_read(missing.c_str(), 0));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_to_flush(missing.c_str()));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    HANDLE made = create_always(missing.c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, made);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(made, "new", 3, &done, NULL));
    CloseHandle(made);
    EXPECT_EQ("new", read_bytes(missing));
    remove_tree(root);
}

// A lock is made only where no file has the name, is hidden, held alone,
// and goes with its handle.
TEST(file_open, a_lock_is_new_held_alone_and_goes_when_closed)
{
    std::wstring root = temp_folder(L"lockopen");
    std::wstring lock = root + L"\\.velmorin-lock";
    HANDLE h = create_new_lock(lock.c_str());
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_NE(0u, GetFileAttributesW(lock.c_str()) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(INVALID_HANDLE_VALUE, create_new_lock(lock.c_str()));
    EXPECT_EQ((DWORD)ERROR_FILE_EXISTS, GetLastError());
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, second_open(lock, GENERIC_READ));
    CloseHandle(h);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(lock.c_str()));
    write_bytes(lock, "someone's");
    EXPECT_EQ(INVALID_HANDLE_VALUE, create_new_lock(lock.c_str()));
    EXPECT_EQ((DWORD)ERROR_FILE_EXISTS, GetLastError());
    EXPECT_EQ("someone's", read_bytes(lock));
    remove_tree(root);
}

// A child's standard handles: NUL, inheritable, taking what is written.
TEST(file_open, nul_is_inheritable_and_takes_writes)
{
    HANDLE h = open_nul_inheritable();
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(h, &flags));
    EXPECT_EQ((DWORD)HANDLE_FLAG_INHERIT, flags & HANDLE_FLAG_INHERIT);
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &done, NULL));
    EXPECT_EQ(1u, done);
    CloseHandle(h);
}

} // namespace
