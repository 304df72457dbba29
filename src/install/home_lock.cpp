#include <stdio.h>
#include "app/report.h"
#include "home/home.h"
#include "install/install.h"

// The lock is a file in the home, opened without sharing: the file system
// keeps it for the run that opened it, whichever Windows session or user,
// elevated or not, and on a network share whichever machine. It is deleted
// when its handle closes, also when the process ends in any way; a power cut
// leaves it behind without a holder, and the next run opens it at once.
// Its name is no longer than the portable marker's, so it fits wherever the
// marker does. A link of that name (whoever can write into a shared home
// could leave one) is opened as itself, so that the deletion on close takes
// the link, never its target. (Wine follows a link to a file whatever the
// flags, in its deletions too: there the case cannot be shown.)
static const wchar_t k_lock_name[] = L".velmorin-lock";

HANDLE lock_home(const wchar_t *home)
{
    mkdirs(home);
    wchar_t path[k_path_chars];
    if (!vb_home_join(path, ARRAYSIZE(path), home, k_lock_name))
        return NULL;
    int said = 0;
    for (int denied = 0;;) {
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            InterlockedExchangePointer(&g_home_lock, h);
            return h;
        }
        DWORD error = GetLastError();
        // A lock file whose holder just closed it is on its way out and
        // refuses to open for a moment; a home that refuses it for longer
        // (read-only) is run without the lock, and fails where it writes.
        if (error != ERROR_SHARING_VIOLATION && (error != ERROR_ACCESS_DENIED || ++denied == 40))
            return NULL;
        if (error == ERROR_SHARING_VIOLATION && !said) {
            status(L"Waiting for another Velmorin Builder setup to finish...");
            said = 1;
        }
        Sleep(250);
    }
}

void unlock_home(HANDLE lock)
{
    if (!lock)
        return;
    InterlockedCompareExchangePointer(&g_home_lock, NULL, lock);
    CloseHandle(lock);
}

HANDLE try_lock_home(const wchar_t *home)
{
    wchar_t path[k_path_chars];
    if (!vb_home_join(path, ARRAYSIZE(path), home, k_lock_name))
        return NULL;
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    return h == INVALID_HANDLE_VALUE ? NULL : h;
}
