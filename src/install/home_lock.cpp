// The home's lock file (home_lock.h): made new and held without sharing;
// one left by a run that stopped is deleted first, never another file.
#include <stdio.h>
#include "base/files.h"
#include "base/file_open.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/platform.h"
#include "base/report.h"
#include "home/home.h"
#include "text/home_names.h"
#include "home/layout.h"
#include "install/home_lock.h"

// The lock is a file in the home, made new and opened without sharing: the
// file system keeps it for the run that made it, whichever Windows session
// or user, elevated or not, and on a network share whichever machine. It is
// deleted when its handle closes, also when the process ends in any way; a
// power cut leaves it behind without a holder, and the next run deletes it
// and makes its own. Its name is no longer than the portable marker's, so it
// fits wherever the marker does.
// Anything else of that name (a folder, a link, a second name of another
// file: whoever can write into a shared home could leave one) is never
// opened as the lock, deleted or held: the run ends instead. Two runs must
// never share a home's staging and downloads.
static const wchar_t k_lock_name[] = L"" VB_LOCK;

static result cannot_lock(const wchar_t *path, DWORD error)
{
    log_line(L"could not lock the home at %ls (Windows error %lu)", path, error);
    return failure_code(error, L"Could not lock the Builder home: %ls cannot be made the setup's lock file (Windows error %lu). If a "
         L"folder, a link or a file of your own has that name, move it out of the home; then run the setup again.",
         path, error);
}

// at_lock_name's answer when the name did not open as a plain file.
static int not_opened(int not_plain, DWORD *error)
{
    *error = GetLastError();
    // Something else has the name: a new lock file cannot be made there.
    if (not_plain) {
        *error = ERROR_FILE_EXISTS;
        return -1;
    }
    if (*error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND)
        return 0;
    if (*error != ERROR_SHARING_VIOLATION)
        *error = ERROR_ACCESS_DENIED;
    return 1;
}

// What stands at the lock's name when a new lock cannot be made there:
// 1 another run holds it (*error: ERROR_SHARING_VIOLATION), or it is on its
// way out (ERROR_ACCESS_DENIED); 0 it was a lock left without a holder, or
// it went meanwhile: try again; -1 it is no lock file of the setup's.
static int at_lock_name(const wchar_t *path, DWORD *error)
{
    const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    int not_plain;
    // Looked at first with no access to its data, which holds nothing: a
    // second name of a user's file must not be locked even for a moment.
    HANDLE look = open_own(path, FILE_READ_ATTRIBUTES, share_all, 0, &not_plain);
    if (look == INVALID_HANDLE_VALUE)
        return not_opened(not_plain, error);
    CloseHandle(look);
    // A lock file without a holder opens without sharing; it is deleted
    // through this handle, which is the plain file itself.
    HANDLE h = open_own(path, GENERIC_READ | DELETE, 0, 0, &not_plain);
    if (h == INVALID_HANDLE_VALUE)
        return not_opened(not_plain, error);
    FILE_DISPOSITION_INFO gone = {TRUE};
    int deleted = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    *error = GetLastError();
    CloseHandle(h);
    if (deleted)
        log_line(L"deleted %ls, a lock that no run held", path);
    return deleted ? 0 : -1;
}

result lock_home(const wchar_t *home, int portable, unique_handle *lock)
{
    mkdirs(home);
    wchar_t path[k_path_chars];
    if (!path_join(path, ARRAYSIZE(path), home, k_lock_name))
        RETURN_IF_FAILED(need_path(portable, path, L"%ls\\%ls", home, k_lock_name));
    int said = 0, denied = 0, again = 0;
    for (;;) {
        HANDLE h = create_new_lock(path);
        if (h != INVALID_HANDLE_VALUE) {
            lock->reset(h);
            return result();
        }
        DWORD error = GetLastError();
        int state = -1;
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
            state = at_lock_name(path, &error);
        else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            state = 1;
        // A name that exists but does not open (a link to nothing) is not
        // waited for without end.
        if (state < 0)
            return cannot_lock(path, error);
        if (state == 0 && ++again == 40)
            return cannot_lock(path, ERROR_FILE_EXISTS);
        if (state == 0) {
            os().sleep_ms(50);
            continue;
        }
        // A lock whose holder just closed it is on its way out and refuses
        // to open for a moment; a home that refuses it for longer (10 s:
        // read-only, or no lock can be made there) is not run unlocked.
        if (error == ERROR_SHARING_VIOLATION) {
            if (!said)
                status(L"Waiting for another Velmorin Builder setup to finish...");
            said = 1;
        } else if (++denied == 40) {
            return cannot_lock(path, error);
        }
        os().sleep_ms(250);
    }
}

HANDLE try_lock_home(const wchar_t *home)
{
    wchar_t path[k_path_chars];
    if (!path_join(path, ARRAYSIZE(path), home, k_lock_name))
        return NULL;
    // Once more after a lock left without a holder was deleted; anything
    // else at the name is the install run's to report.
    for (int tries = 0; tries < 2; tries++) {
        HANDLE h = create_new_lock(path);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || at_lock_name(path, &error) != 0)
            return NULL;
    }
    return NULL;
}
