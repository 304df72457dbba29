#include <string.h>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"

static BOOL WINAPI create_pipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size)
{
    return CreatePipe(read_end, write_end, sa, size);
}

BOOL(WINAPI *g_create_pipe)(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size) = create_pipe;

struct tar_run {
    DWORD exit_code;
    DWORD start_error;
    DWORD status_error;
    DWORD capture_error;
    char capture[512];
};

// Reads tar's standard error to its end, keeping the first 511 bytes: tar
// never blocks on a full pipe, and the wait for its exit comes after this.
static void drain(HANDLE pipe, tar_run *run)
{
    char chunk[512];
    size_t held = 0;
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, NULL) && got > 0) {
        size_t take = 511 - held < got ? 511 - held : got;
        memcpy(run->capture + held, chunk, take);
        held += take;
    }
}

static void run_tar(wchar_t *line, const wchar_t *dest, tar_run *run)
{
    memset(run, 0, sizeof *run);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE read_end = NULL, write_end = NULL, nul = INVALID_HANDLE_VALUE;
    BOOL inherit_handles = FALSE;
    if (!g_create_pipe(&read_end, &write_end, &inherit, 0)) {
        run->capture_error = GetLastError();
        read_end = write_end = NULL;
    } else if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        run->capture_error = GetLastError();
    } else {
        nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, NULL);
        if (nul == INVALID_HANDLE_VALUE)
            run->capture_error = GetLastError();
    }
    if (run->capture_error) {
        if (read_end)
            CloseHandle(read_end);
        if (write_end)
            CloseHandle(write_end);
        read_end = write_end = NULL;
    } else {
        si.dwFlags |= STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = nul;
        si.hStdError = write_end;
        inherit_handles = TRUE;
    }
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(NULL, line, NULL, NULL, inherit_handles, CREATE_NO_WINDOW, NULL, dest, &si, &pi)) {
        run->start_error = GetLastError();
        if (read_end)
            CloseHandle(read_end);
        if (write_end)
            CloseHandle(write_end);
        if (nul != INVALID_HANDLE_VALUE)
            CloseHandle(nul);
        return;
    }
    if (write_end)
        CloseHandle(write_end);
    if (nul != INVALID_HANDLE_VALUE)
        CloseHandle(nul);
    if (read_end) {
        drain(read_end, run);
        CloseHandle(read_end);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (!GetExitCodeProcess(pi.hProcess, &run->exit_code))
        run->status_error = GetLastError();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void unpack_part(const setup_part *part, int k, int n, const wchar_t *staging, const wchar_t *archive,
                 wchar_t dest[260])
{
    status(L"Unpacking part %d of %d...", k, n);
    if (strcmp(part->dir, ".") == 0) {
        wcscpy_s(dest, 260, staging);
    } else {
        wchar_t dir[260];
        MultiByteToWideChar(CP_UTF8, 0, part->dir, -1, dir, 260);
        need_path(dest, L"%ls\\%ls", staging, dir);
    }
    for (wchar_t *p = dest; *p; p++)
        if (*p == L'/')
            *p = L'\\';
    mkdirs(dest);
    wchar_t system[260];
    system[0] = 0;
    GetSystemDirectoryW(system, 260);
    wchar_t line[584];
    format_text(line, 584, L"\"%ls\\tar.exe\" -xf \"%ls\" -C \"%ls\"", system, archive, dest);

    tar_run run;
    run_tar(line, dest, &run);
    if (run.start_error == ERROR_FILE_NOT_FOUND)
        fail(L"Windows' tar.exe was not found (Windows error 2).\nOpen Command Prompt as administrator and run:\n"
             L"DISM /Online /Cleanup-Image /RestoreHealth\nAfter DISM succeeds, run:\nsfc /scannow\nThen restart "
             L"Windows and run setup again.\nArchive: %ls\nDestination: %ls",
             archive, dest);
    if (run.start_error)
        fail(L"Could not start Windows' tar.exe (Windows error %lu).\nArchive: %ls\nDestination: %ls", run.start_error,
             archive, dest);
    if (run.status_error)
        fail(L"Could not read Windows' tar.exe exit status (Windows error %lu).\nArchive: %ls\nDestination: %ls",
             run.status_error, archive, dest);
    if (run.exit_code == 0)
        return;
    wchar_t excerpt[512];
    memset(excerpt, 0, sizeof excerpt);
    if (run.capture_error)
        format_text(excerpt, 512, L"Could not capture stderr (Windows error %lu).", run.capture_error);
    else
        MultiByteToWideChar(CP_UTF8, 0, run.capture, -1, excerpt, 512);
    const wchar_t *label =
        run.capture_error ? L"Stderr unavailable" : L"Tar stderr excerpt (up to 511 bytes captured)";
    wchar_t header[1024];
    memset(header, 0, sizeof header);
    format_text(header, 1024,
                L"Unpacking part %d of %d failed: Windows' tar.exe exited with code %lu.\nArchive: %ls\nDestination: "
                L"%ls\n%ls:\n",
                k, n, run.exit_code, archive, dest, label);
    header[1023] = 0;
    fail(L"%ls%.*ls", header, (int)(1023 - wcslen(header)), excerpt);
}
