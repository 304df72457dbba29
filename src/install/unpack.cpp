// Unpacking a part's archive with Windows' tar (unpack.h): the command
// line, tar's standard error drained, and what a failure of it means.
#include <string.h>
#include "base/files.h"
#include "base/file_open.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/process.h"
#include "base/report.h"
#include "base/result.h"
#include "base/tree.h"
#include "home/home.h"
#include "home/layout.h"
#include "install/list_fetch.h"
#include "install/space.h"
#include "install/unpack.h"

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
    size_t keep = sizeof run->capture - 1;
    size_t held = 0;
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, NULL) && got > 0) {
        size_t take = keep - held < got ? keep - held : got;
        memcpy(run->capture + held, chunk, take);
        held += take;
    }
}

static void run_tar(wchar_t *line, const wchar_t *folder, tar_run *run)
{
    memset(run, 0, sizeof *run);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    // Every handle here closes itself on the way out, whatever happens.
    unique_handle read_end, write_end, nul;
    HANDLE r = NULL, w = NULL;
    if (!os().create_pipe(&r, &w, &inherit, 0)) {
        run->capture_error = GetLastError();
    } else {
        read_end.reset(r);
        write_end.reset(w);
        if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
            run->capture_error = GetLastError();
        } else {
            nul.reset(open_nul_inheritable());
            if (!nul.valid())
                run->capture_error = GetLastError();
        }
    }
    if (run->capture_error) {
        read_end.reset();
        write_end.reset();
    }
    // Without a pipe tar still runs; only its message is lost.
    child_handles std = {nul.get(), nul.get(), write_end.get()};
    HANDLE started;
    if (!start_process(line, folder, run->capture_error ? NULL : &std, 1, &started)) {
        run->start_error = GetLastError();
        return;
    }
    // tar holds its own copies now: the pipe ends only when tar's goes.
    write_end.reset();
    nul.reset();
    if (read_end.valid())
        drain(read_end.get(), run);
    if (!wait_process(started, &run->exit_code))
        run->status_error = GetLastError();
}

// Windows' tar.exe reads its command line in the ANSI code page, which holds
// few of the letters a folder may be named with: Cyrillic and Japanese turn
// to "?", and "best fit" turns others into look-alikes ("Ā" into "A"), so tar
// would miss the archive or even write into another folder. The folder tar
// runs in goes to CreateProcessW in UTF-16 and is never read by tar, so tar
// runs in the deepest folder that holds both the archive and the destination
// (the home) and is given both paths relative to it; those are made of tags,
// checksums and names the setup list may only spell in plain ASCII.
struct tar_places {
    wchar_t folder[k_path_chars];
    wchar_t archive[k_path_chars];
    wchar_t dest[k_path_chars];
};

// Characters that every ANSI code page holds as they are and that a quoted
// argument keeps whole: printable ASCII without '"'.
static int passes_any_code_page(const wchar_t *text)
{
    for (; *text; text++)
        if (*text < 0x20 || *text > 0x7e || *text == L'"')
            return 0;
    return 1;
}

// The folder that holds both paths and the rest of each below it: 1, or 0
// when they share no folder that can be a current folder (a drive root
// "X:\" or a share "\\server\share" at least) or a rest is not plain ASCII.
static int place_tar(const wchar_t *archive, const wchar_t *dest, tar_places *out)
{
    size_t cut = 0;
    for (size_t i = 0; archive[i] && archive[i] == dest[i]; i++)
        if (archive[i] == L'\\')
            cut = i;
    if (cut == 0 || cut >= ARRAYSIZE(out->folder) - 1)
        return 0;
    wmemcpy(out->folder, archive, cut);
    out->folder[cut] = 0;
    if (cut == 2 && out->folder[1] == L':') {
        // "X:" alone is the drive's current folder, not its root.
        out->folder[2] = L'\\';
        out->folder[3] = 0;
    } else if (out->folder[0] == L'\\') {
        int seps = 0;
        for (const wchar_t *c = out->folder; *c; c++)
            seps += *c == L'\\';
        if (out->folder[1] != L'\\' || seps < 3)
            return 0;
    } else if (cut < 2 || out->folder[1] != L':') {
        return 0;
    }
    const wchar_t *rest_archive = archive + cut + 1;
    // The destination may be the shared folder itself.
    const wchar_t *rest_dest = dest[cut] ? dest + cut + 1 : L".";
    if (!*rest_archive || !*rest_dest || !passes_any_code_page(rest_archive) || !passes_any_code_page(rest_dest))
        return 0;
    wcscpy_s(out->archive, ARRAYSIZE(out->archive), rest_archive);
    wcscpy_s(out->dest, ARRAYSIZE(out->dest), rest_dest);
    return 1;
}

// What bsdtar writes for a file it could not write for lack of room: the C
// library's text of ENOSPC (Wine's and Microsoft's alike), or Windows' own
// text of ERROR_DISK_FULL.
static int says_drive_full(const char *said)
{
    return strstr(said, "No space left on device") != NULL || strstr(said, "There is not enough space on the disk");
}

// A drive left with less than this after a failed unpack was filled by it,
// whatever tar said (its message may name only the file it was writing).
static const unsigned long long k_full_drive_bytes = 1048576ULL;

static int drive_left_full(const wchar_t *dest)
{
    unsigned long long left = 0;
    return free_space(dest, &left) && left < k_full_drive_bytes;
}

result unpack_part(const setup_part *part, int k, int n, const wchar_t *staging, const wchar_t *archive,
                   int portable, wchar_t dest[k_path_chars])
{
    status(L"Unpacking part %d of %d...", k, n);
    if (strcmp(part->dir, ".") == 0) {
        wcscpy_s(dest, k_path_chars, staging);
    } else {
        wchar_t dir[k_path_chars];
        if (!utf8_to_wide(part->dir, dir, ARRAYSIZE(dir)))
            return failure(L"%ls", k_bad_name);
        RETURN_IF_FAILED(need_path(portable, dest, L"%ls\\%ls", staging, dir));
    }
    backslashes(dest);
    tar_places at;
    if (!place_tar(archive, dest, &at))
        return failure(L"%ls", k_bad_name);
    // A folder link that an earlier part's archive made would send this
    // part's files (tar -C follows it) outside the version.
    if (link_on_way(staging, dest))
        return failure(L"Could not unpack part %d of %d: %ls leads out of the new version through a folder link. The release "
             L"is damaged: try again later.",
             k, n, dest);
    mkdirs(dest);
    // tar's own path stays whole: CreateProcessW finds the program by it in
    // UTF-16, and bsdtar reads its first word only for its name in messages
    // (measured: started from a folder named in Japanese, it unpacks and
    // calls itself "tar.exe").
    wchar_t system[k_path_chars];
    system[0] = 0;
    GetSystemDirectoryW(system, ARRAYSIZE(system));
    wchar_t line[k_child_line_chars];
    format_text(line, k_child_line_chars, L"\"%ls\\tar.exe\" -xf \"%ls\" -C \"%ls\"", system, at.archive, at.dest);

    tar_run run;
    run_tar(line, at.folder, &run);
    // What tar said, for the log and for a failure's message alike.
    wchar_t excerpt[sizeof run.capture];
    memset(excerpt, 0, sizeof excerpt);
    if (run.capture_error)
        format_text(excerpt, ARRAYSIZE(excerpt), L"Could not capture stderr (Windows error %lu).", run.capture_error);
    else
        // Leniently: tar may write in another code page, and whatever it said
        // is worth showing.
        MultiByteToWideChar(CP_UTF8, 0, run.capture, -1, excerpt, ARRAYSIZE(excerpt));
    if (run.start_error)
        log_line(L"tar: %ls (in %ls) could not start (Windows error %lu)", line, at.folder, run.start_error);
    else
        log_line(L"tar: %ls (in %ls) exited with %lu%ls%ls", line, at.folder, run.exit_code,
                 excerpt[0] ? L"; it said: " : L"", excerpt);
    if (run.start_error == ERROR_FILE_NOT_FOUND)
        return failure(L"Windows' tar.exe was not found (Windows error 2).\nOpen Command Prompt as administrator and run:\n"
             L"DISM /Online /Cleanup-Image /RestoreHealth\nAfter DISM succeeds, run:\nsfc /scannow\nThen restart "
             L"Windows and run setup again.\nArchive: %ls\nDestination: %ls",
             archive, dest);
    if (run.start_error)
        return failure_code(run.start_error,
                            L"Could not start Windows' tar.exe (Windows error %lu).\nArchive: %ls\nDestination: %ls",
                            run.start_error, archive, dest);
    if (run.status_error)
        return failure_code(run.status_error,
                            L"Could not read Windows' tar.exe exit status (Windows error %lu).\nArchive: %ls\n"
                            L"Destination: %ls",
                            run.status_error, archive, dest);
    if (run.exit_code == 0)
        return result();
    if ((!run.capture_error && says_drive_full(run.capture)) || drive_left_full(dest))
        return space_failure(dest, k, n, 0);
    const wchar_t *label = run.capture_error ? L"Stderr unavailable" : L"Tar stderr excerpt (up to 511 bytes captured)";
    wchar_t header[k_message_chars];
    memset(header, 0, sizeof header);
    format_text(header, k_message_chars,
                L"Unpacking part %d of %d failed: Windows' tar.exe exited with code %lu.\nArchive: %ls\nDestination: "
                L"%ls\n%ls:\n",
                k, n, run.exit_code, archive, dest, label);
    header[k_message_chars - 1] = 0;
    return failure(L"%ls%.*ls", header, (int)(k_message_chars - 1 - wcslen(header)), excerpt);
}
