/*
 * Starts child processes and waits for their exit codes. A handle that start_process gives out
 * belongs to the caller until wait_process, which closes it even when reading the code fails.
 */
#include "app/process.h"
#include <string.h>

int start_process(wchar_t *line, const wchar_t *folder, const child_handles *std, int hidden, HANDLE *process)
{
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    DWORD flags = 0;
    if (hidden) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        flags = CREATE_NO_WINDOW;
    }
    if (std) {
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = std->input;
        si.hStdOutput = std->output;
        si.hStdError = std->error;
    }
    PROCESS_INFORMATION pi;
    // Handles are inherited only when std is given, and those in it must be inheritable.
    if (!CreateProcessW(NULL, line, NULL, NULL, std != NULL, flags, NULL, folder, &si, &pi))
        return 0;
    // Nothing here ever needs the child's first thread.
    CloseHandle(pi.hThread);
    if (process)
        *process = pi.hProcess;
    else
        CloseHandle(pi.hProcess);
    return 1;
}

int wait_process(HANDLE process, DWORD *code)
{
    WaitForSingleObject(process, INFINITE);
    BOOL ok = GetExitCodeProcess(process, code);
    // CloseHandle may overwrite the last error, so it is kept for the caller.
    DWORD error = GetLastError();
    CloseHandle(process);
    SetLastError(error);
    return ok != 0;
}
