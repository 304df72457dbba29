// Typed opens: every file the program opens, named by what the open is for,
// so that the access, sharing and creation asked of Windows are chosen once
// for each kind of use and not again at every call. Files the setup keeps in
// a home and continues or removes go through own_file.h instead. Each gives
// the handle, or INVALID_HANDLE_VALUE with the Windows error in GetLastError;
// the caller closes it (unique_handle). Any thread.
#pragma once
#include <windows.h>

// An existing file, to read; others may read it meanwhile, but nobody may
// write it while it is open. flags: FILE_FLAG_SEQUENTIAL_SCAN for a read from
// start to end, else 0.
HANDLE open_read(const wchar_t *path, DWORD flags);
// An existing file, to write its cached data to the disk (FlushFileBuffers):
// it shares everything, so that the open never gets in another's way.
HANDLE open_to_flush(const wchar_t *path);
// A file made anew, emptied when it exists, to write; held by this handle
// alone until it closes.
HANDLE create_always(const wchar_t *path);
// A lock: a new hidden file held by this handle alone, which goes when the
// handle closes (the process ending included). Fails with ERROR_FILE_EXISTS
// when the name is taken.
HANDLE create_new_lock(const wchar_t *path);
// The NUL device, to read and write, inheritable: the standard input and
// output of a child whose output nobody reads.
HANDLE open_nul_inheritable(void);
