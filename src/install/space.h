// A drive that fills: how the install run tells it from other failures, and
// the messages that say so. A full drive is never the server's fault, and
// trying again on it only takes time: a step that meets one fails at once
// with a failure carrying the Windows error of the full drive (ERROR_DISK_FULL
// or ERROR_HANDLE_DISK_FULL), which the run's top reads to remove what the
// run made before it shows the message. Worker thread; nothing here ends the
// run.
#pragma once
#include <windows.h>
#include "base/result.h"

// 1 for the Windows errors of a drive that has no room left.
int disk_full_error(DWORD error);
// 1 when the failure is one of a full drive (space_failure, or a step that
// passed such an error on).
int space_failed(const result &r);
// The free bytes of the drive that holds path (or its nearest existing
// folder): 1 with *free_bytes, or 0 when the drive does not tell.
int free_space(const wchar_t *path, unsigned long long *free_bytes);
// The failure of part k of n that needs need bytes on the drive of where
// (a folder of the home) and finds fewer free: the message names the folder,
// both figures and what to do. need 0: a write that failed there for lack of
// room (only the free space is named).
result space_failure(const wchar_t *where, int k, int n, unsigned long long need);
// The failure of a write for lack of room that belongs to no part (the
// records of a version): the message names the folder and the free space.
result space_failure_at(const wchar_t *where);
// ok when the drive of where has need bytes free (or does not tell), else
// space_failure.
result need_space(const wchar_t *where, int k, int n, unsigned long long need);
