// Telling a full drive from other failures, and its messages (space.h).
#include <string.h>
#include "base/files.h"
#include "base/sizes.h"
#include "install/space.h"

// Both codes count as a full drive. The failures built below carry ERROR_DISK_FULL, so
// space_failed recognises them as well as a write error passed on.
int disk_full_error(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

int space_failed(const result &r)
{
    return r.failed() && disk_full_error(r.error());
}

int free_space(const wchar_t *path, unsigned long long *free_bytes)
{
    // A folder the run has not made yet tells nothing: its parents do.
    wchar_t folder[k_path_chars];
    // The length must leave room for the terminator: wcscpy_s treats a string that does not fit as
    // an invalid parameter, which by default ends the process.
    if (wcslen(path) >= ARRAYSIZE(folder))
        return 0;
    wcscpy_s(folder, ARRAYSIZE(folder), path);
    for (;;) {
        ULARGE_INTEGER avail;
        // This figure is what the calling user may use, so a disk quota can make it smaller than
        // the drive's whole free space.
        if (GetDiskFreeSpaceExW(folder, &avail, NULL, NULL)) {
            *free_bytes = avail.QuadPart;
            return 1;
        }
        if (!cut_last_piece(folder))
            return 0;
    }
}

static unsigned long long mb_up(unsigned long long bytes)
{
    // Rounds up without adding to bytes first, which could overflow: 1048576 gives 1, 1048577
    // gives 2.
    return bytes / 1048576ULL + (bytes % 1048576ULL != 0);
}

result space_failure(const wchar_t *where, int k, int n, unsigned long long need)
{
    unsigned long long have = 0;
    int told = free_space(where, &have);
    if (need == 0)
        return failure_code(ERROR_DISK_FULL,
                            L"The drive of %ls is full (%llu MB free): part %d of %d could not be written there. "
                            L"Free some space on that drive, then run the setup again.",
                            where, told ? have / 1048576ULL : 0ULL, k, n);
    // Need is rounded up and free space down, so a shortfall of one byte still shows: 10485761
    // needed with 10485760 free reads 11 MB and 10 MB.
    return failure_code(ERROR_DISK_FULL,
                        L"Not enough free space for part %d of %d in %ls: it needs %llu MB and %llu MB are free. Free "
                        L"some space on that drive, then run the setup again.",
                        k, n, where, mb_up(need), told ? have / 1048576ULL : 0ULL);
}

result space_failure_at(const wchar_t *where)
{
    unsigned long long have = 0;
    int told = free_space(where, &have);
    return failure_code(ERROR_DISK_FULL,
                        L"The drive of %ls is full (%llu MB free): the setup could not finish writing there. Free "
                        L"some space on that drive, then run the setup again.",
                        where, told ? have / 1048576ULL : 0ULL);
}

result need_space(const wchar_t *where, int k, int n, unsigned long long need)
{
    unsigned long long have = 0;
    // An unknown free space lets the step go on.
    if (need == 0 || !free_space(where, &have) || have >= need)
        return result();
    return space_failure(where, k, n, need);
}
