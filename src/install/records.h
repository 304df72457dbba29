// Writing the version records (installed.txt, parts.txt, current.txt and
// previous.txt); their readers are the home's (home/layout.h). Worker thread.
// None of these fail but update_records.
#pragma once
#include <windows.h>
#include "base/result.h"
#include "base/sizes.h"
#include "text/setup_list.h"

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
