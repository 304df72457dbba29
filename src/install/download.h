// A part's download: from the list's address (or the release API's), whole
// or put together from the pieces that archives kept from earlier installs
// hold, with retries. Worker thread.
#pragma once
#include "base/result.h"
#include "home/layout.h"
#include "text/setup_list.h"

// Downloads part k of n into archive, checked against its size and SHA-256,
// with retries (the download's own object: part_download.h): it went its way
// with the verified archive in place, or failed with the user's message (no
// free room for it, no file to write, a server that failed every attempt, a
// checksum that differs, a move that failed; a path too long in the home,
// portable or not). A download that breaks off goes on where it stopped, in
// the next attempt and in the next run: "<archive>.part" keeps the bytes,
// and "<archive>.resume" the validator of the answer they came in and the
// part's address (partial_path, resume_path). Never ends the run.
// kept_before: downloads held an archive as the run began (any_kept_archive),
// so that the part's map is worth asking for.
result download_part(const setup_part *part, int k, int n, const home_layout *layout, const wchar_t *archive,
                     int kept_before);
