/*
 * Checks that a home's lock makes a second run wait and ends with its holder. The first test holds
 * the lock on its own thread while run_locked tries for it on others, reporting through a
 * second_run that is read after the wait on the thread's handle. The second takes the lock in a
 * child process that exits still holding it.
 */
#include <gtest/gtest.h>
#include <string>
#include <wctype.h>
#include "app/app.h"
#include "install/home_lock.h"
#include "support/fs.h"

namespace
{

struct second_run {
    std::wstring home;
    int got;
    // Nonzero leaves the handle to lock's destructor; zero calls lock.release() first.
    int release;
};

// A run on its own thread: a lock belongs to the thread that took it.
DWORD WINAPI run_locked(void *arg)
{
    second_run *run = static_cast<second_run *>(arg);
    unique_handle lock;
    run->got = lock_home(run->home.c_str(), 0, &lock).ok() && lock.valid();
    if (!run->release)
        lock.release();
    return 0;
}

HANDLE start(second_run *run)
{
    // The thread works on the caller's struct, so it must outlive the thread; the caller closes
    // the handle.
    return CreateThread(NULL, 0, run_locked, run, 0, NULL);
}

TEST(lock_home, a_second_run_waits_for_the_first_under_any_spelling_of_the_home)
{
    std::wstring root = temp_folder(L"lock");
    std::wstring home = root + L"\\Home";
    // A marker: if it is still there after lock_home, no waiting message was written.
    status(L"-");
    unique_handle first;
    ASSERT_TRUE(lock_home(home.c_str(), 0, &first).ok());
    ASSERT_TRUE(first.valid());
    wchar_t line[512];
    status_read(line);
    EXPECT_STREQ(L"-", line) << "a free lock is taken without a word";

    std::wstring upper = home;
    for (wchar_t &c : upper)
        c = (wchar_t)towupper(c);
    second_run same = {upper, 0, 1};
    HANDLE t = start(&same);
    // The timeout is the expected result: the thread is still blocked in lock_home.
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(t, 500));
    status_read(line);
    EXPECT_STREQ(L"Waiting for another Velmorin Builder setup to finish...", line);

    second_run other = {root + L"\\Other", 0, 1};
    HANDLE u = start(&other);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(u, 5000)) << "another home does not wait";
    EXPECT_EQ(1, other.got);
    CloseHandle(u);

    // Must come before the next wait, which would otherwise time out.
    first.reset();
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(t, 5000));
    EXPECT_EQ(1, same.got);
    CloseHandle(t);
    remove_tree(root);
}

// The lock belongs to the process: one that ended without giving it up (a
// crash, a kill) leaves it free at once, and no lock file behind.
TEST(lock_home, a_lock_whose_process_ended_is_free_at_once)
{
    std::wstring root = temp_folder(L"lockd");
    std::wstring home = root + L"\\Home";
    // ExitProcess skips held's destructor, so the lock is never given up explicitly; 7 means it
    // was taken, 8 that it was not.
    EXPECT_EXIT(
        {
            unique_handle held;
            if (lock_home(home.c_str(), 0, &held).ok() && held.valid())
                ExitProcess(7);
            ExitProcess(8);
        },
        testing::ExitedWithCode(7), "");
    status(L"-");
    unique_handle lock;
    EXPECT_TRUE(lock_home(home.c_str(), 0, &lock).ok());
    EXPECT_TRUE(lock.valid());
    wchar_t line[512];
    status_read(line);
    EXPECT_STREQ(L"-", line);
    lock.reset();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((home + L"\\.velmorin-lock").c_str()))
        << "the lock file goes with its handle";
    remove_tree(root);
}

} // namespace
