// Starting a child program (process.h), with its standard handles and the
// few retries for a start that fails only for a moment.
#include <string.h>
#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/sizes.h"
#include "base/text.h"

// A start that failed before the program ran anything, for a reason that
// passes: a scanner still reading a program just unpacked holds it
// (ERROR_SHARING_VIOLATION), and a new process that died while the system
// set it up (ERROR_INTERNAL_ERROR; Wine under load does this now and then).
// Any other error stays as it is: a missing or refused program does not
// appear by waiting.
static int start_may_pass_later(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_INTERNAL_ERROR;
}

static const int k_start_tries = 4;
static const DWORD k_start_pause_ms = 250;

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
    for (int tries = 1;; tries++) {
        if (os().create_process(line, folder, std != NULL, flags, &si, &pi))
            break;
        if (tries == k_start_tries || !start_may_pass_later(GetLastError()))
            return 0;
        os().sleep_ms(k_start_pause_ms);
    }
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
    // CloseHandle may change the last error, so the one from reading the code is kept across it.
    DWORD error = GetLastError();
    CloseHandle(process);
    SetLastError(error);
    return ok != 0;
}

static int valid(HANDLE h)
{
    return h != NULL && h != INVALID_HANDLE_VALUE;
}

int start_builder(const wchar_t *exe, const wchar_t *args, int wait, DWORD *code)
{
    wchar_t folder[k_path_chars];
    wcscpy_s(folder, ARRAYSIZE(folder), exe);
    cut_last_piece(folder);
    wchar_t line[k_child_line_chars];
    format_text(line, k_child_line_chars, L"\"%ls\" %ls", exe, args);
    child_handles std;
    const child_handles *give = NULL;
    if (wait) {
        // The Builder writes into the same console or files as the setup.
        std.input = GetStdHandle(STD_INPUT_HANDLE);
        std.output = GetStdHandle(STD_OUTPUT_HANDLE);
        std.error = GetStdHandle(STD_ERROR_HANDLE);
        // Output and error must both be usable, or the child is started without given handles; a
        // missing input alone is passed as NULL.
        if (valid(std.output) && valid(std.error)) {
            if (!valid(std.input))
                std.input = NULL;
            SetHandleInformation(std.output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            SetHandleInformation(std.error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            give = &std;
        }
    }
    HANDLE builder = NULL;
    // Without wait no handle is asked for: builder stays NULL and *code is untouched.
    if (!start_process(line, folder, give, 0, wait ? &builder : NULL))
        return 0;
    // A code that cannot be read leaves *code as the caller set it.
    if (builder)
        wait_process(builder, code);
    return 1;
}
