// Starting other programs: the Builder, a game, Windows' tar. Every process
// the setup starts goes through here.
#pragma once
#include <windows.h>

// The standard handles a child gets. Handing them over needs handle
// inheritance, so the handles must be inheritable; the child then also
// inherits every other inheritable handle of this process.
struct child_handles {
    HANDLE input; // NULL: none
    HANDLE output;
    HANDLE error;
};

// Starts the command line, whose first word is the program's quoted path, in
// folder. std: the standard handles to give, or NULL for the default (and no
// handle inheritance). hidden: no window and no console for the child.
// Gives 1, and the process handle in *process when process is not NULL (it is
// closed at once otherwise); or 0 with the error in GetLastError. A start
// refused for a reason that passes (the program held by a scanner, a new
// process that died while it was set up) is tried again, 4 tries 250 ms
// apart. Never ends the run. Any thread.
int start_process(wchar_t *line, const wchar_t *folder, const child_handles *std, int hidden, HANDLE *process);
// Waits for a process from start_process to end and closes its handle: 1 with
// its exit code, or 0 with the error in GetLastError when the code cannot be
// read. Never ends the run.
int wait_process(HANDLE process, DWORD *code);
// Starts the Builder at exe, in its folder, with args after its quoted path.
// wait (a headless install run): the Builder gets the setup's standard
// handles and the call waits for it to end, with its exit code in *code.
// Gives 1 when it started, or 0 with the error in GetLastError. The one start
// of the Builder, for an install run and for --launch. Never ends the run.
int start_builder(const wchar_t *exe, const wchar_t *args, int wait, DWORD *code);
