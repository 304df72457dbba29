// The install run: from the setup list to a published version and the start
// of the Builder, on the worker thread (work and what it calls), one run per
// home at a time (home_lock.h). Each of its steps has a header of its own,
// named after its file. A step that cannot go on gives back a failure
// (base/result.h) with the message the user sees; only work, the run's top,
// ends the run with it. Paths that the run cannot do without are formed with
// need_path, whose failure says that they do not fit; the rest with
// home_path (files.h), whose "does not fit" the caller takes as a miss.
#pragma once
#include <windows.h>
#include "base/options.h"
#include "base/sizes.h"
#include "home/home.h"
#include "home/layout.h"
#include "text/setup_list.h"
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
    // 1 when downloads held an archive as the run began: only then can a
    // part come together from kept pieces, and only then is its map asked for.
    int kept_before;
};
// The worker thread: the whole install run for the install_request it is
// given; its order and stop-safety rules are written above its definition.
// Ends with the Builder's start (finish_run) or a failure (fail).
DWORD WINAPI work(void *request);
