// Writing the version records (records.h) whole, and update_records, the
// step that makes a published version current.
#include <stdio.h>
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/platform.h"
#include "base/report.h"
#include "home/home.h"
#include "home/layout.h"
#include "install/records.h"
#include "install/space.h"
#include "trust/trust.h"

// A record is written beside itself and moved over the old one, so that a stop
// at any moment leaves either the old record or the new one, never a torn or
// empty file. The temporary file is made new: a stale one, or a link or a
// second name of a file elsewhere left at its name, loses the name first, so
// the record's bytes never go into another file.
int write_whole(const wchar_t *path, const char *bytes, DWORD len)
{
    wchar_t temp[k_path_chars];
    if (home_path(temp, L"%ls" VB_TEMP_END, path) < 0) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    HANDLE h = create_new(temp, GENERIC_WRITE, 0, 0);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    DWORD done = 0;
    BOOL ok = WriteFile(h, bytes, len, &done, NULL) && done == len && FlushFileBuffers(h);
    DWORD error = GetLastError();
    CloseHandle(h);
    // A read-only record cannot be replaced until it is writable again. (A
    // record that is a link, or one name of a file elsewhere, keeps its
    // attributes: they are that file's. The move replaces the name alone.)
    if (ok)
        make_writable(path);
    // Another setup's --launch may be reading the record for a moment: it is
    // worth a short wait (20 x 50 ms).
    if (ok && while_busy(20, 50, [&] {
            if (os().replace_file(temp, path))
                return 1;
            error = GetLastError();
            return busy_error(error) ? -1 : 0;
        }) == 1)
        return 1;
    remove_name(temp);
    SetLastError(error);
    return 0;
}

int write_record(const wchar_t *path, const char *text)
{
    return write_whole(path, text, (DWORD)strlen(text));
}

int part_folder(const setup_part *part, wchar_t out[k_path_chars])
{
    char folder[2 * k_path_chars];
    return part_folder_name(part, folder) && utf8_to_wide(folder, out, k_path_chars);
}

void write_parts(const wchar_t *version, const setup_part *parts, unsigned count)
{
    wchar_t path[k_path_chars];
    // A write that fails is let go, and so is a path that does not
    // fit: "parts.txt" is shorter than the "installed.txt" the run formed
    // before.
    if (home_path(path, L"%ls\\%ls", version, k_parts_name) < 0)
        return;
    // A line of 65 bytes for each part at most.
    char text[k_max_parts * k_sha256_text + 1];
    size_t len = 0;
    for (unsigned i = 0; i < count && i < k_max_parts; i++) {
        wchar_t folder[k_path_chars];
        if (!part_folder(&parts[i], folder))
            continue;
        len += (size_t)snprintf(text + len, sizeof text - len, "%s\n", parts[i].sha256);
    }
    write_whole(path, text, (DWORD)len);
}

// current.txt could not be made to name the new version. Whatever it names
// must still be a whole version, or nothing: a version that lost parts to this
// run's take-over (its installed.txt is gone) would start without them. Gives
// 1 when current.txt names a whole version or none any more.
static int current_still_whole(const wchar_t *versions, const wchar_t *current_path)
{
    char current[k_tag_bytes];
    read_tag_record(current_path, current);
    if (!current[0])
        return 1;
    wchar_t folder[k_path_chars], installed[k_path_chars], gone[k_path_chars];
    if (home_path(folder, L"%ls\\%hs", versions, current) < 0 ||
        home_path(installed, L"%ls\\%ls", folder, k_installed_name) < 0)
        return 0;
    if (GetFileAttributesW(installed) != INVALID_FILE_ATTRIBUTES)
        return 1;
    // Wine reports a deletion that the file system then refuses as done: the
    // record counts as gone only when it can no longer be found.
    if (remove_name(current_path) && GetFileAttributesW(current_path) == INVALID_FILE_ATTRIBUTES)
        return 1;
    // The record stays: the folder it names goes instead, to its ".gone" name,
    // which a later clean-up deletes.
    return home_path(gone, L"%ls" VB_GONE_END, folder) >= 0 && os().move_file(folder, gone);
}

result update_records(const wchar_t *versions, const wchar_t *version, const setup_list *list, const char *signed_time,
                      int portable, int *recorded)
{
    *recorded = 0;
    wchar_t path[k_path_chars];
    // Without it the next run would take any older signed list; a write that
    // fails only loses that guard, so the run goes on.
    char recorded_time[k_signed_time_bytes];
    if (signed_time[0] && (!read_signed_record(version, recorded_time) || strcmp(recorded_time, signed_time) != 0) &&
        home_path(path, L"%ls\\%ls", version, k_signed_record) >= 0) {
        if (write_record(path, signed_time))
            log_line(L"%ls records the list's signing time %hs", path, signed_time);
        else
            log_line(L"could not write %ls (Windows error %lu)", path, GetLastError());
    }
    RETURN_IF_FAILED(need_path(portable, path, L"%ls\\%ls", version, k_parts_name));
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
        write_parts(version, list->parts, list->part_count);
    // parts.txt now shows the version is the setup's own: the staging marker
    // has done its work.
    wchar_t marker[k_path_chars];
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES &&
        home_path(marker, L"%ls\\%ls", version, k_staged_name) >= 0)
        remove_name(marker);
    wchar_t current_path[k_path_chars];
    wchar_t previous_path[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, current_path, L"%ls\\" VB_CURRENT, versions));
    RETURN_IF_FAILED(need_path(portable, previous_path, L"%ls\\" VB_PREVIOUS, versions));
    // Only a version with the setup's proof becomes previous.txt's: a
    // current.txt the user wrote, naming a folder of theirs, must not lead the
    // clean-up to it.
    char current[k_tag_bytes];
    current_tag(versions, current);
    if (same_tag(current, list->tag)) {
        *recorded = 1;
        return result();
    }
    if (current[0])
        write_record(previous_path, current);
    if (write_record(current_path, list->tag)) {
        log_line(L"current.txt names %hs now (before: %hs)", list->tag, current[0] ? current : "none");
        *recorded = 1;
        return result();
    }
    DWORD error = GetLastError();
    log_line(L"could not write %ls (Windows error %lu)", current_path, error);
    // A full drive: the run fails, current.txt still names the version it
    // named (its replacement never happened), and what that version lent
    // goes back to it.
    if (disk_full_error(error))
        return space_failure_at(versions);
    // The new version is published and whole, and the run goes on to start
    // it; but while current.txt names the old one, the clean-up would delete
    // what --launch and the games start.
    if (!current_still_whole(versions, current_path))
        return failure_code(error, L"Could not record the new version in %ls (Windows error %lu). The version is installed: run the "
             L"setup again.",
             current_path, error);
    return result();
}
