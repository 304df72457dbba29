// Publication of a staged version: the one folder move that makes it the
// version, and what comes with it (the backup of a version of the same tag,
// installed.txt and parts.txt). Worker thread.
#pragma once
#include <windows.h>
#include "base/result.h"
#include "text/setup_list.h"

// Checks the staged Builder, writes its files to the disk and swaps staging in
// as the version (a version of the same tag goes to a ".rollback-" backup
// first and is deleted after the swap), then writes installed.txt and
// parts.txt; fails for an incomplete Builder or a failed swap (the replaced
// version is restored from its backup first).
result publish_version(const wchar_t *staging, const wchar_t *version, const wchar_t *run, const setup_list *list,
                       int portable);
// The move that publishes (os().move_file), retried while another program
// holds the files (busy_error; 80 attempts, 250 ms apart through
// os().sleep_ms): 1, or 0 with the Windows error in *error.
int move_published(const wchar_t *from, const wchar_t *to, DWORD *error);
