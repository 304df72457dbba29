#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/options.h"
#include "base/process.h"
#include "base/report.h"
#include "home/home.h"
#include "install/install.h"
#include "net/net.h"
#include "net/release_text.h"

const wchar_t k_bad_name[] = L"The release's setup list has a name this setup does not accept. Try again later.";

#if VELMORIN_TEST_HOOKS
void crash_point(const char *step, int k)
{
    char want[64], here[64];
    if (!GetEnvironmentVariableA("VELMORIN_CRASH_AT", want, sizeof want))
        return;
    if (k)
        snprintf(here, sizeof here, "%s-%d", step, k);
    else
        snprintf(here, sizeof here, "%s", step);
    if (strcmp(want, here) == 0)
        TerminateProcess(GetCurrentProcess(), 99);
}
#endif

void need_path(wchar_t buf[k_path_chars], const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = home_vpath(buf, fmt, args);
    va_end(args);
    // A cut path would name another file: in a per-user home too, the run
    // cannot go on.
    if (n < 0)
        path_too_long(buf);
}

void path_too_long(const wchar_t *cut)
{
    if (g_home.portable)
        fail(L"A path in this portable installation is too long for the Windows setup. Use a shorter Builder home.");
    fail(L"A path in the Builder home is too long for the Windows setup (%ls...). Use a shorter Builder home.", cut);
}

// The release server's host name, for the message of an unreachable server.
static void origin_host(char out[256])
{
    const char *host = strstr(k_origin, "://");
    host = host ? host + 3 : k_origin;
    size_t n = strcspn(host, ":/");
    if (n > 255)
        n = 255;
    memcpy(out, host, n);
    out[n] = 0;
}

// One attempt: the list's own address, and the release API once when the
// server did not answer or failed. Done with the text in the buffer.
static attempt_result list_attempt(mem_buf *buf, const char *tag, DWORD *answer)
{
    status(L"Looking for the latest Velmorin Builder...");
    release_buf(buf);
    char url[k_url_bytes];
    manifest_url(tag, url);
    mem_sink into(buf);
    if (http_get(url, &into, 0, NULL, answer) && buf->data)
        return attempt_done;
    DWORD first = *answer;
    if (first != 0 && first < 500)
        return attempt_failed;
    char direct[k_url_bytes];
    DWORD api = 0;
    if (!api_link_for(url, direct, &api)) {
        // The API's own answer (no such release, say) tells more than the
        // failure that sent the setup there.
        if (api != 0)
            *answer = api;
        return attempt_failed;
    }
    release_buf(buf);
    DWORD second = 0;
    if (http_get(direct, &into, 0, L"application/octet-stream", &second) && buf->data) {
        *answer = second;
        return attempt_done;
    }
    // The list's own address decides what the user is told.
    *answer = first;
    return attempt_failed;
}

static void fetch_setup_list(mem_buf *buf, const char *tag)
{
    DWORD last = 0;
    if (fetch_with_waits([&](int, DWORD *answer) { return list_attempt(buf, tag, answer); },
                         [](DWORD answer, int seconds) {
                             status(L"The download server didn't answer (%lu). Trying again in %d s...", answer,
                                    seconds);
                         },
                         &last))
        return;
    release_buf(buf);
    if (last == 404)
        fail(L"The latest Velmorin release has no setup files yet. Download VelmorinBuilder.zip from the releases "
             L"page for now: %hs/" RELEASE_PROJECT_W L"/releases/latest",
             k_origin);
    if (last == 0) {
        char host[256];
        origin_host(host);
        fail(L"Could not reach %hs to get the Velmorin Builder. Check your internet connection and try again.", host);
    }
    if (!retryable_status(last))
        fail(L"The download server refused the setup list (HTTP %lu). Try again later, or download "
             L"VelmorinBuilder.zip from the releases page: %hs/" RELEASE_PROJECT_W L"/releases/latest",
             last, k_origin);
    fail(L"The download server is failing right now (an error 500 or above, tried 8 times over 3 minutes). This is "
         L"on the server's side: try again in a few minutes, or later today.");
}

void read_setup_list(char *text, setup_list *list, const char *wanted)
{
    parse_setup_list(text, list);
    switch (check_setup_list(list, wanted)) {
    case LIST_UNREADABLE:
        fail(L"The release's setup list could not be read. Try again later.");
    case LIST_BAD_NAME:
        fail(k_bad_name);
    case LIST_OTHER_TAG: {
        wchar_t got[k_tag_bytes], want[k_tag_bytes];
        // For the message only: a tag that does not convert shows as "".
        utf8_to_wide(list->tag, got, ARRAYSIZE(got));
        utf8_to_wide(wanted, want, ARRAYSIZE(want));
        fail(L"The server answered with the setup list of %ls, not %ls (its download links can lag right after a "
             L"release). Try the update again in a few minutes.",
             got, want);
    }
    }
}

// Brings one part into the staging folder: taken over, or unpacked from a
// verified or freshly downloaded archive.
static void place_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *versions,
                       const wchar_t *staging, const char *tag)
{
    if (reuse_part(part, k, n, versions, staging, tag, g_home.portable)) {
        log_line(L"part %d of %d (%hs): taken over from the installed version", k, n, part->sha256);
        return;
    }
    wchar_t sha[k_sha256_text];
    if (!utf8_to_wide(part->sha256, sha, ARRAYSIZE(sha)))
        fail(k_bad_name);
    wchar_t archive[k_path_chars];
    need_path(archive, L"%ls\\%ls.zip", downloads, sha);
    char have[k_sha256_text];
    if (GetFileAttributesW(archive) == INVALID_FILE_ATTRIBUTES || !file_sha256(archive, have) ||
        strcmp(have, part->sha256) != 0) {
        result r = download_part(part, k, n, downloads, archive, g_home.portable);
        if (r.failed())
            fail(L"%ls", r.message());
    } else
        log_line(L"part %d of %d (%hs): the archive in downloads is used again (its checksum matches)", k, n,
                 part->sha256);
    crash_point("archive", k);
    wchar_t dest[k_path_chars];
    unpack_part(part, k, n, staging, archive, dest);
    rename_part(part, staging, dest, k, n);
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
//     downloads, are deleted; not when current.txt could not be written.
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
DWORD WINAPI work(void *options)
{
    const setup_options *opt = static_cast<const setup_options *>(options);
    wchar_t home[k_path_chars];
    wcscpy_s(home, ARRAYSIZE(home), g_home.path);
    int repair = opt->repair;
    if (repair)
        Sleep(2000);
    if (!g_home_ok || (g_home.portable && vb_home_marked(home) != 1))
        fail(L"The Builder home is unavailable or its portable marker is invalid.");
    wchar_t downloads[k_path_chars], versions[k_path_chars];
    need_path(downloads, L"%ls\\downloads", home);
    need_path(versions, L"%ls\\versions", home);
    // Two setups on one home would share its downloads and staging folders.
    HANDLE lock = lock_home(home);
    // Folders an earlier run took from the installed version and did not give
    // back (it was stopped hard) go back before anything else happens; from
    // now on, a failure or a closed window gives back what this run takes.
    heal_on_abort(versions);
    if (heal_now() < 0)
        fail(L"The installed version in %ls lent folders to an update that did not finish, and they could not be "
             L"moved back. Close the programs that use them, then run the setup again.",
             versions);
    g_before_fail = heal_now;

    mem_buf text = {NULL, 0, 0};
    fetch_setup_list(&text, opt->tag);
    // Only the bytes the publisher signed are read (all of them in a build
    // without keys); a list refused here or below has changed nothing.
    char signed_time[k_signed_time_bytes];
    text.data[trust_list(text.data, text.len, signed_time)] = 0;
    // One list per run: its text is not needed once it is read.
    static setup_list list;
    read_setup_list(text.data, &list, opt->tag);
    release_buf(&text);
    refuse_older_list(versions, list.tag, signed_time, opt->tag);
    result ready = use_downloads(downloads);
    if (ready.failed())
        fail(L"%ls", ready.message());

    wchar_t tag[k_tag_bytes], run[k_path_chars];
    if (!utf8_to_wide(list.tag, tag, ARRAYSIZE(tag)) || !utf8_to_wide(list.run, run, ARRAYSIZE(run)))
        fail(k_bad_name);
    log_line(L"setup list: tag %ls, run %ls, %u parts", tag, run, list.part_count);
    for (unsigned i = 0; i < list.part_count; i++) {
        wchar_t address[k_url_bytes];
        log_address(list.parts[i].url, address);
        log_line(L"  part %u: %hs, %llu bytes, %ls", i + 1, list.parts[i].sha256, list.parts[i].size, address);
    }
    wchar_t version[k_path_chars], staging[k_path_chars], installed[k_path_chars], run_path[k_path_chars];
    need_path(version, L"%ls\\%ls", versions, tag);
    need_path(staging, L"%ls\\%ls.part", versions, tag);
    need_path(installed, L"%ls\\installed.txt", version);
    need_path(run_path, L"%ls\\%ls", version, run);
    backslashes(run_path);

    int up_to_date = !repair && GetFileAttributesW(installed) != INVALID_FILE_ATTRIBUTES && builder_ready(run_path);
    if (up_to_date)
        log_line(L"%ls is installed and complete", version);
    if (!up_to_date) {
        prepare_staging(staging);
        int n = (int)list.part_count;
        for (int k = 1; k <= n; k++) {
            place_part(&list.parts[k - 1], k, n, downloads, versions, staging, list.tag);
            crash_point("part", k);
        }
        moves_begin();
        publish_version(staging, version, run, &list);
    } else {
        moves_begin();
    }
    // Without current.txt naming the new version, the old one may still be
    // what --launch starts: nothing is deleted in this run.
    int recorded = update_records(versions, version, &list, signed_time);
    // The new version is current (or the old one no longer names a version
    // that lent it folders): nothing is left to give back.
    g_before_fail = NULL;
    moves_end();
    if (recorded) {
        crash_point("records");
        remove_old_versions(versions, list.tag);
        crash_point("old-versions");
        remove_downloads(downloads);
        crash_point("downloads");
    }
    // The Builder may start a setup of its own: it must not wait for this one.
    unlock_home(lock);
    status(L"Starting the Velmorin Builder...");
    // A headless run ends with the Builder's exit code, so it waits for it.
    DWORD code = 0;
    const wchar_t *args = reinterpret_cast<const wchar_t *>(opt->builder_args);
    if (!start_builder(run_path, args, opt->headless, &code)) {
        log_line(L"could not start %ls (Windows error %lu)", run_path, GetLastError());
        fail(L"Could not start %ls.", run_path);
    }
    log_line(L"started %ls with %ls", run_path, args);
    if (opt->headless)
        log_line(L"the Builder ended with %lu", code);
    finish_run(opt->headless ? (int)code : 0);
    return 0;
}
