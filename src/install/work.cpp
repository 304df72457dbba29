// The install run's top (work) and its steps in order, from the home's lock
// to the clean-up; the rules that keep a stop at any step safe are written
// above work.
#include <string.h>
#include "base/crash_point.h"
#include "base/files.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/options.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/report.h"
#include "base/tree.h"
#include "home/home.h"
#include "install/download.h"
#include "install/downloads_cleanup.h"
#include "install/home_lock.h"
#include "install/install.h"
#include "install/kept.h"
#include "install/lent.h"
#include "install/list_fetch.h"
#include "install/own_names.h"
#include "install/publish.h"
#include "install/records.h"
#include "install/reuse.h"
#include "install/space.h"
#include "install/staging.h"
#include "install/unpack.h"
#include "install/versions_cleanup.h"
#include "install/zip_size.h"
#include "net/net.h"
#include "net/sha256.h"
#include "trust/trust.h"

// The room a file takes beyond its bytes, at most: one cluster of the
// usual 4 KiB.
static const unsigned long long k_cluster_bytes = 4096;

// Brings one part into the staging folder: taken over, or unpacked from a
// verified or freshly downloaded archive.
static result place_part(install_run *run, const setup_part *part, int k, int n)
{
    int portable = run->home.portable;
    if (reuse_part(part, k, n, run->layout.versions, run->staging, run->list.tag, portable)) {
        log_line(L"part %d of %d (%hs): taken over from the installed version", k, n, part->sha256);
        return result();
    }
    wchar_t sha[k_sha256_text];
    if (!utf8_to_wide(part->sha256, sha, ARRAYSIZE(sha)))
        return failure(L"%ls", k_bad_name);
    wchar_t archive[k_path_chars];
    RETURN_IF_FAILED(archive_path(&run->layout, sha, archive));
    char have[k_sha256_text];
    if (GetFileAttributesW(archive) == INVALID_FILE_ATTRIBUTES || !file_sha256(archive, have) ||
        strcmp(have, part->sha256) != 0) {
        result fetched = download_part(part, k, n, &run->layout, archive, run->kept_before);
        // Made by this run (placed, or replacing a damaged one): it goes again
        // when the run fails on a full drive.
        run->fetched[k - 1] = fetched.ok() || GetFileAttributesW(archive) != INVALID_FILE_ATTRIBUTES;
        RETURN_IF_FAILED(static_cast<result &&>(fetched));
    } else
        log_line(L"part %d of %d (%hs): the archive in downloads is used again (its checksum matches)", k, n,
                 part->sha256);
    crash_point("archive", k);
    // What tar writes must fit beside the archive, which stays: a drive
    // that fills half-way through would be found only by tar. Each file
    // takes at least a cluster on the disk.
    zip_extent extent;
    if (archive_unpacked(archive, &extent))
        RETURN_IF_FAILED(need_space(run->staging, k, n, extent.bytes + extent.files * k_cluster_bytes));
    wchar_t dest[k_path_chars];
    RETURN_IF_FAILED(unpack_part(part, k, n, run->staging, archive, portable, dest));
    return rename_part(part, run->staging, dest, k, n, &run->home);
}

// Holds the steps that move the home's folders (a take-over; publication to
// the records) against a run given up from the window's thread, which waits
// for them to end; released on every way out.
struct moves_held {
    moves_held()
    {
        moves_begin();
    }
    ~moves_held()
    {
        moves_end();
    }
    moves_held(const moves_held &) = delete;
    moves_held &operator=(const moves_held &) = delete;
};

// The steps from the setup list to the records, under the home's lock: the
// folders a take-over lends may be on their way while they run. Gives the
// Builder's path in run->builder.
static result install_steps(install_run *run, int repair, int *recorded)
{
    const setup_options *opt = run->options;
    int portable = run->home.portable;
    mem_buf text = {NULL, 0, 0};
    list_asked();
    RETURN_IF_FAILED(fetch_setup_list(&text, opt->tag));
    // Only the bytes the publisher signed are read (all of them in a build
    // without keys); a list refused here or below has changed nothing.
    size_t trusted = 0;
    result trust = trust_list(text.data, text.len, &trusted, run->signed_time);
    if (trust.failed()) {
        release_buf(&text);
        return trust;
    }
    text.data[trusted] = 0;
    // One list per run: its text is not needed once it is read.
    result read = read_setup_list(text.data, &run->list, opt->tag);
    release_buf(&text);
    RETURN_IF_FAILED(static_cast<result &&>(read));
    const setup_list *list = &run->list;
    RETURN_IF_FAILED(refuse_older_list(run->layout.versions, list->tag, run->signed_time, opt->tag));
    list_in_hand();

    wchar_t tag[k_tag_bytes], builder[k_path_chars];
    if (!utf8_to_wide(list->tag, tag, ARRAYSIZE(tag)) || !utf8_to_wide(list->run, builder, ARRAYSIZE(builder)))
        return failure(L"%ls", k_bad_name);
    log_line(L"setup list: tag %ls, run %ls, %u part%ls", tag, builder, list->part_count,
             list->part_count == 1 ? L"" : L"s");
    for (unsigned i = 0; i < list->part_count; i++) {
        wchar_t address[k_url_bytes];
        log_address(list->parts[i].url, address);
        log_line(L"  part %u: %hs, %llu bytes, %ls", i + 1, list->parts[i].sha256, list->parts[i].size, address);
    }
    wchar_t version[k_path_chars], installed[k_path_chars];
    RETURN_IF_FAILED(version_path(&run->layout, tag, version));
    RETURN_IF_FAILED(staging_path(&run->layout, tag, run->staging));
    RETURN_IF_FAILED(in_version(&run->layout, version, k_installed_name, installed));
    RETURN_IF_FAILED(in_version(&run->layout, version, builder, run->builder));
    backslashes(run->builder);
    // A list refused, or a name under versions that is not the setup's, has
    // changed nothing: only then is the downloads folder made.
    RETURN_IF_FAILED(own_version_names(run, version));
    RETURN_IF_FAILED(use_downloads(run->layout.downloads));
    run->kept_before = any_kept_archive(run->layout.downloads);

    int up_to_date = !repair && GetFileAttributesW(installed) != INVALID_FILE_ATTRIBUTES && builder_ready(run->builder);
    if (up_to_date)
        log_line(L"%ls is installed and complete", version);
    if (!up_to_date) {
        RETURN_IF_FAILED(prepare_staging(run->staging, portable));
        int n = (int)list->part_count;
        for (int k = 1; k <= n; k++) {
            RETURN_IF_FAILED(place_part(run, &list->parts[k - 1], k, n));
            crash_point("part", k);
        }
    }
    moves_held moves;
    if (!up_to_date)
        RETURN_IF_FAILED(publish_version(run->staging, version, builder, list, portable));
    // Without current.txt naming the new version, the old one may still be
    // what --launch starts: nothing is deleted in this run.
    return update_records(run->layout.versions, version, list, run->signed_time, portable, recorded);
}

// After a failure for lack of space: the staging folder (when it is the
// setup's: it carries the mark) and, for each part of the list, the archive
// this run downloaded and the partial download with its record. Archives
// that were there before the run (the installed version's) stay.
static void remove_what_the_run_made(const install_run *run)
{
    if (run->staging[0] && version_proven(run->staging, run->list.tag)) {
        rmtree(run->staging);
        log_line(L"removed %ls: the drive is full", run->staging);
    }
    for (unsigned i = 0; i < run->list.part_count; i++) {
        wchar_t sha[k_sha256_text], archive[k_path_chars], other[k_path_chars];
        if (!utf8_to_wide(run->list.parts[i].sha256, sha, ARRAYSIZE(sha)) ||
            home_path(archive, L"%ls\\%ls" VB_ARCHIVE_END, run->layout.downloads, sha) < 0)
            continue;
        if (run->fetched[i] && remove_name(archive))
            log_line(L"removed %ls: the drive is full", archive);
        // The map kept beside an archive of this run goes with it: alone it
        // is no file the clean-up of a home chosen by hand can prove.
        if (run->fetched[i] && map_path(archive, other) && remove_name(other))
            log_line(L"removed %ls: the drive is full", other);
        if (home_path(other, L"%ls" VB_PARTIAL_END, archive) >= 0 && remove_name(other))
            log_line(L"removed %ls: the drive is full", other);
        if (home_path(other, L"%ls" VB_RESUME_END, archive) >= 0)
            remove_name(other);
    }
}

// The run up to the Builder's start, which it leaves to its caller (the
// Builder may start a setup of its own: it must not wait for this run's
// lock).
static result install(install_run *run, int home_ok)
{
    const vb_home *home = &run->home;
    int repair = run->options->repair;
    if (repair)
        os().sleep_ms(2000);
    if (!home_ok || (home->portable && vb_home_marked(home->path) != 1))
        return failure(L"The Builder home is unavailable or its portable marker is invalid.");
    RETURN_IF_FAILED(lay_out_home(home->path, home->portable, &run->layout));
    // Two setups on one home would share its downloads and staging folders.
    unique_handle lock;
    RETURN_IF_FAILED(lock_home(home->path, home->portable, &lock));
    // Folders an earlier run took from the installed version and did not give
    // back (it was stopped hard) go back before anything else happens; from
    // now on, a failure or a closed window gives back what this run takes.
    heal_on_abort(run->layout.versions);
    if (heal_now() < 0)
        return failure(L"The installed version in %ls lent folders to an update that did not finish, and they could "
                       L"not be moved back. Close the programs that use them, then run the setup again.",
                       run->layout.versions);
    int recorded = 0;
    result steps = install_steps(run, repair, &recorded);
    if (steps.failed()) {
        // Given back while the lock is held, before the message shows: no
        // other setup may meet the home half way.
        if (heal_now() != 1)
            steps.append(L" The installed version could not be made whole again: run the setup again to repair it.");
        // On a full drive the run's own leftovers would keep it full: what it
        // made goes (what it borrowed is back home by now).
        else if (space_failed(steps))
            remove_what_the_run_made(run);
        return steps;
    }
    // The new version is current (or the old one no longer names a version
    // that lent it folders): nothing is left to give back.
    if (recorded) {
        crash_point("records");
        remove_old_versions(run->layout.versions, run->list.tag);
        crash_point("old-versions");
        remove_downloads(run->layout.downloads, &run->list, run->home.by_hand);
        crash_point("downloads");
    }
    return result();
}

// The install run, on the worker thread. Its steps, in order:
//  1. A repair ("--repair", which the Builder is not handed) waits 2 s before
//     anything else; the home is checked again (it may have changed since the
//     main thread chose it) and locked against other setups.
//  2. The setup list is fetched (with retries) and checked; its tag names
//     versions\<tag>, staged in versions\<tag>.part. A build with the
//     publisher's keys reads only a list they signed, and not one signed
//     before the installed version's unless its tag was asked for. Only then
//     is the downloads folder made: a list refused changes nothing.
//  3. Unless the version is installed (installed.txt and a complete Builder)
//     and no repair was asked: the staging folder starts empty; each part is
//     taken over from the current version, or unpacked from a verified
//     archive in downloads (downloaded when missing or wrong); the staged
//     Builder is checked and flushed to the disk, and the staging folder
//     becomes the version (a version of the same tag goes to a ".rollback-"
//     backup first); installed.txt, then parts.txt, are written into it.
//  4. current.txt names the version (the old name goes to previous.txt).
//  5. Every other version folder the setup made, and then its archives in
//     downloads but the current version's (and their maps: the next update
//     takes what it can from them), are deleted; not when current.txt could
//     not be written.
//  6. The lock is given up and the Builder started.
//
// What keeps a stop at any moment (a crash, a power cut, a killed process)
// safe, so that the next run finishes the job:
//  - Nothing is installed in place: a version is built in its staging folder
//    and published by one folder move. A folder without installed.txt is
//    never taken for installed, and is installed again.
//  - Records are replaced whole (a temporary file moved over them), and
//    current.txt moves to the new version only once it is published, so the
//    clean-up never deletes what current.txt names.
//  - The version current.txt names is never deleted before its replacement
//    is published: a version of the same tag is swapped out at publication.
//  - A portable home's current version stays whole until its swap: parts are
//    copied out of it, never moved. A per-user take-over lends folders: the
//    current version records each before it moves and loses installed.txt,
//    and every way out before the new version is current gives them back (a
//    failure through fail, a closed window, and after a hard stop the next
//    run of any kind, first thing under the lock); nothing is moved through
//    a folder link.
//  - Archives are used only after their checksum matched; a download goes to
//    "<archive>.part" and is renamed when verified, so a verified archive is
//    never fetched again and a partial one is never used.
//  - Deletion happens last, of folders that nothing names any more and that
//    carry the setup's own proof (a record naming them, the staging mark):
//    a home chosen by hand may hold the user's own "downloads" or
//    "versions", and folders named like the setup's.
// The test build can stop itself at each step (crash_point) to show this.
DWORD WINAPI work(void *request)
{
    const install_request *req = static_cast<const install_request *>(request);
    // One run per process: its record (with the list's 16 parts) stays off
    // the worker's stack.
    static install_run run;
    run.options = req->options;
    run.home = req->home;
    result done = install(&run, req->home_ok);
    if (done.failed()) {
        fail(done);
        return 1;
    }
    // The user may have chosen the installed Builder meanwhile (the window's
    // button): that one starts, and this run's is left for the next start.
    if (!claim_builder_start()) {
        log_line(L"the installed Builder was chosen instead: %ls is not started", run.builder);
        finish_run(0);
        return 0;
    }
    status(L"Starting the Velmorin Builder...");
    // A headless run ends with the Builder's exit code, so it waits for it.
    const setup_options *opt = run.options;
    DWORD code = 0;
    const wchar_t *args = reinterpret_cast<const wchar_t *>(opt->builder_args);
    if (!start_builder(run.builder, args, opt->headless, &code)) {
        log_line(L"could not start %ls (Windows error %lu)", run.builder, GetLastError());
        fail(failure(L"Could not start %ls.", run.builder));
        return 1;
    }
    log_line(L"started %ls with %ls", run.builder, args);
    if (opt->headless)
        log_line(L"the Builder ended with %lu", code);
    finish_run(opt->headless ? (int)code : 0);
    return 0;
}
