// Publication: the staged version checked, written to the disk and swapped
// in by one folder move, then its records written.
#include "base/crash_point.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/tree.h"
#include "text/home_names.h"
#include "home/layout.h"
#include "install/publish.h"
#include "install/records.h"
#include "install/space.h"

int move_published(const wchar_t *from, const wchar_t *to, DWORD *error)
{
    // A virus scanner often holds files that were just unpacked for a few
    // seconds (80 x 250 ms).
    return while_busy(80, 250, [&] {
               if (os().move_file(from, to))
                   return 1;
               *error = GetLastError();
               return busy_error(*error) ? -1 : 0;
           }) == 1;
}

static const wchar_t k_finish[] = L"Could not finish installing into %ls (Windows error %lu). A preserved repair "
                                  L"backup, if restoration was blocked, is beside it as .rollback-*.";

result publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, const setup_list *list,
                       int portable)
{
    wchar_t staged[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, staged, L"%ls\\%ls", staging, run));
    backslashes(staged);
    if (!builder_ready(staged))
        return failure(L"The Builder or its self-contained .NET runtime is incomplete after unpacking (%ls). Your antivirus "
             L"may have quarantined files from %ls. Check its quarantine/history, then run the setup again. No "
             L"complete installation was published.",
             staged, staging);
    crash_point("tested");
    // What tar wrote may still sit in the write cache; once installed.txt
    // names the version, the clean-up deletes what it replaces, and a power
    // cut then must not leave files of zeroes with nothing to fall back to.
    flush_tree(staging);
    DWORD error = 0;
    if (GetFileAttributesW(version) != INVALID_FILE_ATTRIBUTES) {
        // A version of the same tag (a repair, or a run after one that failed)
        // is swapped out whole, and back in when the swap fails.
        wchar_t backup[k_path_chars];
        if (home_path(backup, L"%ls" VB_BACKUP_MARK L"%lu-%llu", version, GetCurrentProcessId(), GetTickCount64()) < 0)
            return path_too_long(portable, backup);
        if (!os().move_file(version, backup)) {
            error = GetLastError();
            return failure_code(error, k_finish, version, error);
        }
        log_line(L"moved %ls aside to %ls", version, backup);
        crash_point("backup");
        if (!move_published(staging, version, &error)) {
            log_line(L"publishing %ls failed (Windows error %lu); %ls goes back", version, error, backup);
            os().move_file(backup, version); // the swap's error is the one to report
            return failure_code(error, k_finish, version, error);
        }
        log_line(L"published %ls as %ls", staging, version);
        crash_point("swapped");
        rmtree(backup);
        log_line(L"removed %ls", backup);
        crash_point("backup-removed");
    } else if (!move_published(staging, version, &error)) {
        return failure_code(error, k_finish, version, error);
    } else {
        log_line(L"published %ls as %ls", staging, version);
        crash_point("swapped");
    }
    wchar_t installed[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, installed, L"%ls\\%ls", version, k_installed_name));
    if (!write_record(installed, list->tag)) {
        DWORD error = GetLastError();
        log_line(L"could not write %ls (Windows error %lu)", installed, error);
        // On a full drive the run stops here, before current.txt moves: what
        // the installed version lent goes back to it, and it stays current.
        if (disk_full_error(error))
            return space_failure_at(version);
    }
    crash_point("installed");
    write_parts(version, list->parts, list->part_count);
    crash_point("parts");
    return result();
}
