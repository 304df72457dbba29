// The install and update pipeline: from the setup list to a published version
// and the start of the Builder. Everything here runs on the worker thread
// (work and what it calls), one run per home at a time (lock_home), except
// the record readers, which --launch also uses on the main thread.
// A step that cannot go on gives back a failure (base/result.h) with the
// message the user sees; only work, the run's top, ends the run with it.
// Paths that the run cannot do without are formed with need_path, whose
// failure says that they do not fit; the rest with home_path (files.h), whose
// "does not fit" the caller takes as a miss.
#pragma once
#include <windows.h>
#include "base/crash_point.h"
#include "base/files.h"
#include "base/handles.h"
#include "base/options.h"
#include "base/result.h"
#include "base/sizes.h"
#include "home/home.h"
#include "home/layout.h"
#include "text/setup_list.h"
#include "net/net.h"
#include "net/retry.h"
#include "trust/trust.h"

// What an install run is handed by the entry: the options the command line
// asked for and the home it chose (home_ok 0: none could be found or
// prepared).
struct install_request {
    const setup_options *options;
    vb_home home;
    int home_ok;
};
// The install run's record, handed to each of its steps: what it was asked
// for, the home, the folders it works in, the list it installs and the time
// that list was signed ("" for none).
struct install_run {
    const setup_options *options;
    vb_home home;
    home_layout layout;
    wchar_t staging[k_path_chars]; // versions\<tag>.part
    wchar_t builder[k_path_chars]; // the Builder's program in versions\<tag>
    setup_list list;
    char signed_time[k_signed_time_bytes];
    // Per part of the list: 1 when this run downloaded its archive.
    unsigned char fetched[k_max_parts];
};
// The worker thread: the whole install run for the install_request it is
// given; its order and stop-safety rules are written above its definition.
// Ends with the Builder's start (finish_run) or a failure (fail).
DWORD WINAPI work(void *request);
// One run at a time per home: waits, with a status line, while another setup
// holds the home (a lock file made new in it, opened without sharing; one
// left by a run that stopped is deleted first). The lock is held in *lock
// until that closes it (the run's top does before it shows a failure), or
// the process ends. Fails when no lock can be made: something else has the
// lock's name (a folder, a link, a second name of another file), or the home
// refuses the file for 10 s. Never goes on unlocked.
result lock_home(const wchar_t *home, int portable, unique_handle *lock);
// Parses and checks the list's text (cut at its line ends); fails for a list
// that is unreadable, has a refused name or another tag than the one wanted
// (from "--tag"; "" for any).
result read_setup_list(char *text, setup_list *list, const char *wanted);

// Part archives.
// Makes the downloads folder: a failure, before anything is written into it,
// when it is a link (junction or symbolic link) to another place.
result use_downloads(const wchar_t *downloads);
// The file's SHA-256 as hex: 1, or 0 when it cannot be read. Never ends the run.
int file_sha256(const wchar_t *path, char out[k_sha256_text]);
// Downloads part k of n into archive, checked against its size and SHA-256,
// with retries (the download's own object: download.h): it went its way with
// the verified archive in place, or failed with the user's message (no free
// room for it, no file to write, a server that failed every attempt, a
// checksum that differs, a move that failed; a path too long in the home,
// portable or not). A download that breaks off goes on where it stopped, in
// the next attempt and in the next run: "<archive>.part" keeps the bytes,
// and "<archive>.resume" the validator of the answer they came in and the
// part's address. Never ends the run.
result download_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *archive,
                     int portable);
// Unpacks the archive with Windows' tar into the part's folder in staging
// (given back in dest). tar runs in the folder that holds both (the home) and
// gets both paths relative to it, which must be plain ASCII (k_bad_name
// otherwise, before anything is made or started). Fails unless tar
// succeeded; a tar that failed on a full drive (it says so, or the drive has
// less than 1 MiB left) gives space_failure.
result unpack_part(const setup_part *part, int k, int n, const wchar_t *staging, const wchar_t *archive,
                   int portable, wchar_t dest[k_path_chars]);

// Placement, publication and removal.
// What stands at the names the run is about to install into (the versions
// folder, versions\<tag> and its staging folder) must be the setup's: a link
// or a file there, and in a home chosen by hand a folder without the setup's
// proof (version_proven), fails with a message that names it, before
// anything is written. Nothing at a name is fine.
result own_version_names(const install_run *run, const wchar_t *version);
// Clears the staging folder and creates it anew, with the marker that shows
// it is the setup's own. The version of the same tag is left alone. Fails
// only through need_path.
result prepare_staging(const wchar_t *staging, int portable);
// The part's rename inside dest (a folder in staging); fails for a rename
// that fails, or that would pass through a folder link (the message names
// the home); one whose target exists is skipped.
result rename_part(const setup_part *part, const wchar_t *staging, const wchar_t *dest, int k, int n,
                   const vb_home *home);
// Copies a folder tree that holds no links: 1, or 0 (the copy may be partial).
int copy_part_tree(const wchar_t *from, const wchar_t *to);
// Checks the staged Builder, writes its files to the disk and swaps staging in
// as the version (a version of the same tag goes to a ".rollback-" backup
// first and is deleted after the swap), then writes installed.txt and
// parts.txt; fails for an incomplete Builder or a failed swap (the replaced
// version is restored from its backup first).
result publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, const setup_list *list,
                       int portable);
// Deletes every folder under versions but the tag's that the setup made (a
// version, a staging folder, a backup, a ".gone" folder); anything else is
// left alone, and so are failures.
void remove_old_versions(const wchar_t *versions, const char *tag);
// Deletes the setup's archives, their maps, partial downloads and records
// (downloads_cleanup.cpp), but the archives of the parts of keep, the list
// now current, and the very maps it names for them: the next update takes
// the pieces they hold. Then the folder, when nothing else is in it. In the
// per-user home (by_hand 0) a file goes by its name's shape
// ("<sha256>.zip" and its endings), so a damaged archive does not stay; in a
// home chosen by hand (by_hand 1) only when its bytes prove it the setup's:
// an archive whose SHA-256 is its name's, a partial download with a record
// beside it that reads as one (the record goes with it), a map that reads as
// the map of the archive beside it, a ".tmp" that reads as what it claims;
// anything else stays, whatever its name. Either way only the name goes,
// never a link's target, and no file is hashed twice. Failures are skipped.
void remove_downloads(const wchar_t *downloads, const setup_list *keep, int by_hand);
// Writes every file of the tree that the system still caches to the disk.
void flush_tree(const wchar_t *path);
// 1 when path does not lie under base, or when base or a folder on the way
// from it to path (path included) is a link (a junction or symbolic link),
// which would carry a move or an unpack elsewhere; 0 when the way is plain.
// Pieces that do not exist yet are plain.
int link_on_way(const wchar_t *base, const wchar_t *path);
// Deletes a folder tree, never following links; a path that is no folder is
// left alone. Failures are skipped.
void rmtree(const wchar_t *path);
// The move that publishes (os().move_file), retried while another program
// holds the files (busy_error; 80 attempts, 250 ms apart through
// os().sleep_ms): 1, or 0 with the Windows error in *error.
int move_published(const wchar_t *from, const wchar_t *to, DWORD *error);

// Version records. None of these fail but update_records.
// (The readers of records are the home's: home/layout.h.)
// Replaces the record as a whole (a temporary file moved over it with
// os().replace_file, retried while the record is busy: 20 attempts, 50 ms
// apart): 1, or 0 with the Windows error in GetLastError, the old record as
// it was and no temporary file left.
int write_record(const wchar_t *path, const char *text);
// The same for len bytes of any kind.
int write_whole(const wchar_t *path, const char *bytes, DWORD len);
// Writes the version's parts.txt: the checksums of the parts that have a
// folder of their own (part_folder). A failed write is let go: the next
// run's update_records writes a missing parts.txt.
void write_parts(const wchar_t *version, const setup_part *parts, unsigned count);
// The folder a part fills, relative to the version: 1, or 0 when it has none
// that can be taken over (or it does not fit).
int part_folder(const setup_part *part, wchar_t out[k_path_chars]);
// Makes the tag current (the old current becomes previous) and writes a
// missing parts.txt: *recorded 1. When current.txt cannot be written (the new
// version then stays published, but not current): *recorded 0, after making
// sure current.txt names no version that lost parts to a take-over (it is
// deleted, or the folder it names goes to ".gone"); when neither can be
// done, fails.
// A signed list's time (signed_time, "" for none) goes into the version's
// record first, so that whatever current.txt names has the time it came with.
result update_records(const wchar_t *versions, const wchar_t *version, const setup_list *list, const char *signed_time,
                      int portable, int *recorded);

// Folders the current version lends to a per-user take-over. The version
// keeps a record of them (k_lent_name, written before each folder moves) and
// has no installed.txt until they are back or the borrower is current.
// Adds the folder (its part's checksum) to the version's record of what it
// lends from tag from to tag to: 1, or 0 when it could not be written.
int lend_folder(const wchar_t *version, const char *from, const char *to, const char *sha256, const wchar_t *folder);
// Takes the record's last folder off again (its move did not happen).
void unlend_last(const wchar_t *version);
// The version stops counting as installed: its installed.txt goes aside
// (VB_INSTALLED_ASIDE, when it is a plain file of the setup's; else its name
// goes). 1 when installed.txt is gone, *had telling whether it was there.
int set_installed_aside(const wchar_t *version, int *had);
// The version counts as installed again: its installed.txt comes back from
// aside by a rename (no new room needed), or is written anew with tag: 1, or
// 0 when neither could be done.
int restore_installed(const wchar_t *version, const char *tag);
// Gives the current version every folder it lent back, from the borrower's
// staging folder or from the borrower published but not current (which then
// loses installed.txt), and makes it installed again: 1 when it is whole (or
// lent nothing); 0 when a folder is nowhere to be found; -1 when one is there
// but could not be moved back (another program holds it). Only folders the
// version's parts.txt names go back, never through a link. Never ends the run;
// the caller holds the home's lock.
int heal_current(const wchar_t *versions);
// Around the steps that move the home's folders (a take-over; publication to
// the records): a run given up from the window's thread (abandon_run) waits
// for the step to end. Worker.
void moves_begin(void);
void moves_end(void);
// Notes the run's versions folder: from now on a closed window (abandon_run)
// gives lent folders back; a failure does through heal_now. Worker.
void heal_on_abort(const wchar_t *versions);
// heal_current for the noted versions folder between moves (its result).
// Worker.
int heal_now(void);
// The window closed before the run ended (why: for the log): waits for the
// worker's step that moves folders to end, stops it there and heals the home. Main thread; the
// process ends after it.
void abandon_run(const wchar_t *why);
// Before --launch or a game's launcher: heals the home when no other setup
// holds it (another run gives back what it borrowed itself). Main thread.
void heal_home(const wchar_t *home);
// The home's lock when nobody holds it, without waiting; NULL otherwise.
HANDLE try_lock_home(const wchar_t *home);

// Takes part k over from the current version (moved per-user, copied in a
// portable home) when that version has the same archive: 1 when the part is
// in staging now; 0 when it must be unpacked. Never ends the run.
int reuse_part(const setup_part *part, int k, int n, const wchar_t *versions, const wchar_t *staging, const char *tag,
               int portable);


// The message of a list whose names this setup refuses.
extern const wchar_t k_bad_name[];
