// Files the setup keeps in a home: made new, continued only when they are
// plainly its own, and removed without ever reaching what a link there points
// at. A home may be a folder the user chose and shares, where anyone can
// leave a hard link (one file with two names) or a symbolic link under a name
// the setup uses. Windows' reparse-point flags stop at a link; Wine shows a
// Unix link to a file as the file itself and deletes, moves and writes its
// target, but a file moved over the name replaces the link (measured with
// Wine 8.0; README). Never end the run; any thread.
#pragma once
#include <windows.h>

// Removes the name path without touching any other name of the same file or
// the target of a link: a new empty file of the setup's is moved over the
// name, and then that file is deleted. 1 when the name is gone (or was not
// there), else 0 with the Windows error in GetLastError (a folder of that
// name, a file held open by another program).
int remove_name(const wchar_t *path);
// The same for a path of any length (the extended form, \\?\...): scratch
// is the caller's buffer of cap characters for a name beside it.
int remove_long_name(const wchar_t *path, wchar_t *scratch, size_t cap);
// Creates path as a new, empty file of the setup's: whatever had the name
// goes first (remove_name), and a racer that puts the name back is outlasted
// a few times. The handle, or INVALID_HANDLE_VALUE with the Windows error.
HANDLE create_new(const wchar_t *path, DWORD access, DWORD share, DWORD flags);
// 1 when the open handle is a plain file with one name that lies at path
// itself: no folder, no reparse point, no second name (a hard link), and not
// reached through a link (the name behind the handle is path's).
int plain_own(HANDLE h, const wchar_t *path);
// Takes the read-only attribute off path when it is a plain file of the
// setup's (plain_own; through its handle, so a link's target keeps its own):
// 1 when it was taken off. A read-only file (copied from a medium, or marked
// by the user) cannot be replaced before.
int make_writable(const wchar_t *path);
// Opens an existing file to continue it when plain_own holds: the handle;
// INVALID_HANDLE_VALUE when it is missing, cannot be opened, or is not plain
// (then *not_plain is 1, and the caller starts over or goes elsewhere).
HANDLE open_own(const wchar_t *path, DWORD access, DWORD share, DWORD flags, int *not_plain);
