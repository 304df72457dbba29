// The install and update pipeline that runs on the worker thread: from the
// setup list to a published version and the start of the Builder.
#pragma once
#include <windows.h>
#include "install/setup_list.h"

// Characters of a path in the extended-length form (\\?\...), for the
// deletion of trees whose paths grew past 259 characters.
const unsigned k_long_path_chars = 32768;

// Waits between attempts, in seconds, and the statuses that earn another try.
extern const int waits[7];
int retryable_status(DWORD status);
// One second of the retry waits, in milliseconds (shortened in the test build).
void wait_seconds(int seconds);

DWORD WINAPI work(void *unused);
// One run at a time per home: waits, with a status line, while another setup
// holds the home. The handle (or NULL when no lock could be made, and the run
// goes on as before) is given back with unlock_home; a process that ends
// frees it too.
HANDLE lock_home(const wchar_t *home);
void unlock_home(HANDLE lock);
void read_setup_list(char *text, setup_list *list);

// Part archives: reuse of a verified one, or a checked download.
int file_sha256(const wchar_t *path, char out[65]);
void download_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *archive);
void unpack_part(const setup_part *part, int k, int n, const wchar_t *staging, const wchar_t *archive,
                 wchar_t dest[260]);

// Placement, publication and removal.
void prepare_staging(const wchar_t *staging, const wchar_t *version, int portable);
void rename_part(const setup_part *part, const wchar_t *dest, int k, int n);
int copy_part_tree(const wchar_t *from, const wchar_t *to);
void publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, int portable,
                     const setup_list *list);
void remove_old_versions(const wchar_t *versions, const char *tag);
void rmtree(const wchar_t *path);
// The move that publishes, retried while another program holds the files.
int move_published(const wchar_t *from, const wchar_t *to, DWORD *error);
// Tests replace the move to inject the failures Wine cannot produce.
extern BOOL(WINAPI *g_move_file)(const wchar_t *from, const wchar_t *to);
extern DWORD g_move_pause_ms;
// Tests replace the pipe for tar's standard error to show a failed capture.
extern BOOL(WINAPI *g_create_pipe)(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size);

// Version records.
// The record's first line, at most 127 bytes; "" when it cannot be read.
void read_record(const wchar_t *path, char out[128]);
// The same for a record that names a version: "" unless it is a valid tag.
void read_tag_record(const wchar_t *path, char out[128]);
// Replaces the record as a whole (a temporary file moved over it): 1, or 0 with
// the Windows error in GetLastError and the old record as it was.
int write_record(const wchar_t *path, const char *text);
// Tests replace the move to show a record whose write fails.
extern BOOL(WINAPI *g_replace_file)(const wchar_t *from, const wchar_t *to);
void write_parts(const wchar_t *version, const setup_part *parts, unsigned count);
int part_folder(const setup_part *part, wchar_t out[260]);
void update_records(const wchar_t *versions, const wchar_t *version, const setup_list *list);

int reuse_part(const setup_part *part, int k, int n, const wchar_t *versions, const wchar_t *staging, const char *tag,
               int portable);

DWORD start_builder(const wchar_t *run);

// Test build only: the process stops hard at the step named by the variable
// VELMORIN_CRASH_AT, as a crash or a power loss would stop it there.
#if VELMORIN_TEST_HOOKS
void crash_point(const char *step, int k = 0);
#else
inline void crash_point(const char *, int = 0)
{
}
#endif

// Forms a path under the home; a path that does not fit ends the run.
void need_path(wchar_t buf[260], const wchar_t *fmt, ...);
