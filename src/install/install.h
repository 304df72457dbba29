// The install and update pipeline: from the setup list to a published version
// and the start of the Builder. Everything here runs on the worker thread
// (work and what it calls), one run per home at a time (lock_home), except
// the record readers, which --launch also uses on the main thread.
// "Ends the run" means through fail (report.h): the function does not
// return. Paths that the run cannot do without are formed with need_path,
// which ends it when they do not fit; the rest with home_path (home.h), whose
// "does not fit" the caller takes as a miss.
#pragma once
#include <windows.h>
#include "base/files.h"
#include "base/result.h"
#include "base/sizes.h"
#include "home/layout.h"
#include "install/setup_list.h"
#include "net/net.h"
#include "net/retry.h"
#include "trust/trust.h"

// The worker thread: the whole install run for the setup_options it is given
// (cmdline_text.h); its order and stop-safety rules are written above its
// definition. Ends with the Builder's start (finish_run) or through fail.
DWORD WINAPI work(void *options);
// One run at a time per home: waits, with a status line, while another setup
// holds the home (a lock file made new in it, opened without sharing; one
// left by a run that stopped is deleted first). The handle is given back with
// unlock_home; fail gives it up before it shows its message, and a process
// that ends frees it too. Ends the run when no lock can be made: something
// else has the lock's name (a folder, a link, a second name of another file),
// or the home refuses the file for 10 s. Never goes on unlocked.
HANDLE lock_home(const wchar_t *home);
void unlock_home(HANDLE lock);
// Parses and checks the list's text (cut at its line ends); a list that is
// unreadable, has a refused name or another tag than the one wanted (from
// "--tag"; "" for any) ends the run.
void read_setup_list(char *text, setup_list *list, const char *wanted);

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
// (given back in dest); returns only when tar succeeded, else ends the run.
void unpack_part(const setup_part *part, int k, int n, const wchar_t *staging, const wchar_t *archive,
                 wchar_t dest[k_path_chars]);

// Placement, publication and removal.
// Evidence that a folder under versions is the setup's own: every folder it
// stages carries this file from its first moment until its records say so
// (update_records takes it away once parts.txt is in place).
extern const wchar_t k_staged_name[];
// Clears the staging folder and creates it anew, with the marker that shows
// it is the setup's own. The version of the same tag is left alone. Ends the
// run only through need_path.
void prepare_staging(const wchar_t *staging);
// The part's rename inside dest (a folder in staging); a rename that fails,
// or that would pass through a folder link, ends the run; one whose target
// exists is skipped.
void rename_part(const setup_part *part, const wchar_t *staging, const wchar_t *dest, int k, int n);
// Copies a folder tree that holds no links: 1, or 0 (the copy may be partial).
int copy_part_tree(const wchar_t *from, const wchar_t *to);
// Checks the staged Builder, writes its files to the disk and swaps staging in
// as the version (a version of the same tag goes to a ".rollback-" backup
// first and is deleted after the swap), then writes installed.txt and
// parts.txt; an incomplete Builder or a failed swap ends the run (the
// replaced version is restored from its backup first).
void publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, const setup_list *list);
// Deletes every folder under versions but the tag's that the setup made (a
// version, a staging folder, a backup, a ".gone" folder); anything else is
// left alone, and so are failures.
void remove_old_versions(const wchar_t *versions, const char *tag);
// Deletes the setup's archives and partial downloads, then the folder when
// nothing else is in it. Failures are skipped.
void remove_downloads(const wchar_t *downloads);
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
// The move that publishes, retried while another program holds the files:
// 1, or 0 with the Windows error in *error.
int move_published(const wchar_t *from, const wchar_t *to, DWORD *error);
// Tests replace the move to inject the failures Wine cannot produce.
extern BOOL(WINAPI *g_move_file)(const wchar_t *from, const wchar_t *to);
extern DWORD g_move_pause_ms;
// Tests replace the pipe for tar's standard error to show a failed capture.
extern BOOL(WINAPI *g_create_pipe)(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size);

// Version records. None of these end the run but update_records.
// (The readers of records are the home's: home/layout.h.)
// Replaces the record as a whole (a temporary file moved over it): 1, or 0 with
// the Windows error in GetLastError and the old record as it was.
int write_record(const wchar_t *path, const char *text);
// Tests replace the move to show a record whose write fails.
extern BOOL(WINAPI *g_replace_file)(const wchar_t *from, const wchar_t *to);
// Writes the version's parts.txt: the checksums of the parts that have a
// folder of their own (part_folder). A failed write is let go: the next
// run's update_records writes a missing parts.txt.
void write_parts(const wchar_t *version, const setup_part *parts, unsigned count);
// The folder a part fills, relative to the version: 1, or 0 when it has none
// that can be taken over (or it does not fit).
int part_folder(const setup_part *part, wchar_t out[k_path_chars]);
// Makes the tag current (the old current becomes previous) and writes a
// missing parts.txt: 1. When current.txt cannot be written (the new version
// then stays published, but not current): 0, after making sure current.txt
// names no version that lost parts to a take-over (it is deleted, or the
// folder it names goes to ".gone"); when neither can be done, ends the run.
// A signed list's time (signed_time, "" for none) goes into the version's
// record first, so that whatever current.txt names has the time it came with.
int update_records(const wchar_t *versions, const wchar_t *version, const setup_list *list, const char *signed_time);

// Folders the current version lends to a per-user take-over. The version
// keeps a record of them (k_lent_name, written before each folder moves) and
// has no installed.txt until they are back or the borrower is current.
// Adds the folder (its part's checksum) to the version's record of what it
// lends from tag from to tag to: 1, or 0 when it could not be written.
int lend_folder(const wchar_t *version, const char *from, const char *to, const char *sha256, const wchar_t *folder);
// Takes the record's last folder off again (its move did not happen).
void unlend_last(const wchar_t *version);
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
// Notes the run's versions folder: from now on a failure (heal_now, through
// fail) and a closed window (abandon_run) give lent folders back. Worker.
void heal_on_abort(const wchar_t *versions);
// heal_current for the noted versions folder between moves (its result).
// Worker.
int heal_now(void);
// The window closed before the run ended: waits for the worker's step that
// moves folders to end, stops it there and heals the home. Main thread; the
// process ends after it.
void abandon_run(void);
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

// Test build only: the process stops hard at the step named by the variable
// VELMORIN_CRASH_AT, as a crash or a power loss would stop it there.
#if VELMORIN_TEST_HOOKS
void crash_point(const char *step, int k = 0);
#else
inline void crash_point(const char *, int = 0)
{
}
#endif

// The message of a list whose names this setup refuses.
extern const wchar_t k_bad_name[];
// Forms a path under the home; a path that does not fit ends the run
// (path_too_long), in a per-user home too.
void need_path(wchar_t buf[k_path_chars], const wchar_t *fmt, ...);
// Ends the run for a path that does not fit (cut: its first 259 characters).
// A portable home has a message of its own: the user chose where it lies.
[[noreturn]] void path_too_long(const wchar_t *cut);
// The same message as a failure, for a step that returns it: portable says
// which home's message.
result too_long_failure(const wchar_t *cut, int portable);
