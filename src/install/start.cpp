/*
 * Builds the Builder's command line and starts it; a headless run also passes on its standard
 * handles and stores the exit code in g_exit before WM_SETUP_DONE is posted.
 */
#include <string.h>
#include "app/app.h"
#include "home/home.h"
#include "app/process.h"
#include "install/install.h"

static int valid(HANDLE h)
{
    // GetStdHandle gives NULL when there is no such handle and INVALID_HANDLE_VALUE when it fails.
    return h != NULL && h != INVALID_HANDLE_VALUE;
}

DWORD start_builder(const wchar_t *run, const wchar_t *args)
{
    status(L"Starting the Velmorin Builder...");
    wchar_t folder[k_path_chars];
    wcscpy_s(folder, ARRAYSIZE(folder), run);
    cut_last_piece(folder);
    wchar_t line[k_child_line_chars];
    // The quotes keep a path with spaces in one piece.
    format_text(line, k_child_line_chars, L"\"%ls\" %ls", run, args);
    child_handles std;
    const child_handles *give = NULL;
    if (g_headless) {
        // The Builder writes into the same console or files as the setup.
        std.input = GetStdHandle(STD_INPUT_HANDLE);
        std.output = GetStdHandle(STD_OUTPUT_HANDLE);
        std.error = GetStdHandle(STD_ERROR_HANDLE);
        // Output and error go together: if either is missing, give stays NULL. Missing input alone
        // is passed as NULL.
        if (valid(std.output) && valid(std.error)) {
            if (!valid(std.input))
                std.input = NULL;
            SetHandleInformation(std.output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            SetHandleInformation(std.error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            give = &std;
        }
    }
    // A headless run ends with the Builder's exit code, so it waits for it.
    HANDLE builder = NULL;
    if (!start_process(line, folder, give, 0, g_headless ? &builder : NULL))
        fail(L"Could not start %ls.", run);
    DWORD code;
    // Without a headless run builder stays NULL, so nothing is waited for and g_exit keeps its
    // value.
    if (builder && wait_process(builder, &code))
        g_exit = (int)code;
    PostMessageW(g_win, WM_SETUP_DONE, 0, 0);
    return 0;
}
