#include <stdio.h>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"

// "Local\VelmorinBuilder-Setup-" and 16 hex digits, with room to spare.
static const size_t k_lock_name_chars = 64;

// The lock's name comes from the home's final path (long names, the real
// drive behind a link), upper-cased as Windows compares names, so that every
// spelling of one folder meets the same lock. A name of a mutex holds no
// backslash and at most MAX_PATH characters: the path goes in as a hash.
static void lock_name(const wchar_t *home, wchar_t out[k_lock_name_chars])
{
    static wchar_t path[k_long_path_chars];
    const wchar_t *use = home;
    HANDLE h = CreateFileW(home, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD n = GetFinalPathNameByHandleW(h, path, k_long_path_chars, FILE_NAME_NORMALIZED);
        if (n > 0 && n < k_long_path_chars)
            use = path;
        CloseHandle(h);
    }
    if (use[0] == L'\\' && use[1] == L'\\' && use[2] == L'?' && use[3] == L'\\')
        use += 4;
    unsigned long long hash = 14695981039346656037ull;
    for (const wchar_t *p = use; *p; p++) {
        wchar_t c = *p;
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, p, 1, &c, 1, NULL, NULL, 0);
        hash = (hash ^ (unsigned short)c) * 1099511628211ull;
    }
    format_text(out, k_lock_name_chars, L"Local\\VelmorinBuilder-Setup-%016llx", hash);
}

HANDLE lock_home(const wchar_t *home)
{
    // The home must exist for its final path; creating it is harmless.
    mkdirs(home);
    wchar_t name[k_lock_name_chars];
    lock_name(home, name);
    HANDLE lock = CreateMutexW(NULL, FALSE, name);
    if (!lock)
        return NULL;
    // A lock whose owner died is abandoned, and free at once.
    DWORD got = WaitForSingleObject(lock, 0);
    if (got == WAIT_TIMEOUT) {
        status(L"Waiting for another Velmorin Builder setup to finish...");
        got = WaitForSingleObject(lock, INFINITE);
    }
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
        CloseHandle(lock);
        return NULL;
    }
    return lock;
}

void unlock_home(HANDLE lock)
{
    if (!lock)
        return;
    ReleaseMutex(lock);
    CloseHandle(lock);
}
