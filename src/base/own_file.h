// Files the setup keeps in a home: made new, continued only when they are
// plainly its own, and removed without ever reaching what a link there points
// at. A home may be a folder the user chose and shares, where anyone can
// leave a hard link (one file with two names) or a symbolic link under a name
// the setup uses. Windows' reparse-point flags stop at a link; Wine does not.
// Measured with Wine 8.0 and a small program of Win32 calls: for a Unix link
// to a file, GetFileAttributesW, FindFirstFileW and GetFileInformationByHandle
// (also after opening with FILE_FLAG_OPEN_REPARSE_POINT) show the target
// (attributes 0x20, no reparse point, its link count); only
// GetFinalPathNameByHandleW gives the link away, naming the target's path.
// DeleteFileW, FILE_FLAG_DELETE_ON_CLOSE and a delete disposition on such a
// handle delete the target and leave the link; MoveFileExW of the link, and a
// rename by handle, move the target (the user's file moves into the home);
// MoveFileExW of a folder link moves the folder it points at. A file moved
// over the link's name with MOVEFILE_REPLACE_EXISTING replaces the link
// itself (the target stays), as it replaces one name of a hard link;
// CREATE_NEW on a link, dangling or not, fails with error 80. So a name is
// removed by moving a new empty file of the setup's over it and deleting that
// file through a handle checked to be it, and a file is continued only when
// its final path is its own name. A hard link made on the Unix side shows its
// link count (2), as on NTFS. Renames by handle are no way out either: with
// FILE_RENAME_INFO a bare new name is taken relative to the process's current
// folder, not the file's, a RootDirectory handle is refused (error 87), and a
// handle whose file was moved by name reports volume serial number 0. Never
// end the run; any thread.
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
