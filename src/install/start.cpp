#include <string.h>
#include "app/app.h"
#include "install/install.h"

static int valid(HANDLE h)
{
    return h != NULL && h != INVALID_HANDLE_VALUE;
}

DWORD start_builder(const wchar_t *run)
{
    status(L"Starting the Velmorin Builder...");
    wchar_t folder[260];
    wcscpy_s(folder, 260, run);
    wchar_t *cut = wcsrchr(folder, L'\\');
    if (cut)
        *cut = 0;
    wchar_t line[4096];
    format_text(line, 4096, L"\"%ls\" %ls", run, g_cmdline);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    BOOL inherit = FALSE;
    if (g_headless) {
        // The Builder writes into the same console or files as the setup.
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        if (valid(si.hStdOutput) && valid(si.hStdError)) {
            if (!valid(si.hStdInput))
                si.hStdInput = NULL;
            SetHandleInformation(si.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            SetHandleInformation(si.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            si.dwFlags |= STARTF_USESTDHANDLES;
            inherit = TRUE;
        }
    }
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, line, NULL, NULL, inherit, 0, NULL, folder, &si, &pi))
        fail(L"Could not start %ls.", run);
    if (g_headless) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code;
        if (GetExitCodeProcess(pi.hProcess, &code))
            g_exit = (int)code;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    PostMessageW(g_win, WM_SETUP_DONE, 0, 0);
    return 0;
}
