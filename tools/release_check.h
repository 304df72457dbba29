// The release tooling's dry run of an install: reads every part archive with
// libarchive (the library behind Windows' tar.exe) and lays out in memory the
// version folder that the setup would build from the list, so that a release
// that the setup refuses or installs broken is caught before it is published.
#pragma once
#include "text/setup_list.h"

struct check_result {
    int refusals;   // findings that break the install for users
    int warnings;   // findings that only cost users something (a part never taken over)
    unsigned files; // files the install would place, for the summary line
};

// Prints one line per finding on standard error, each naming the part and the
// entry; archives[k] is the file of list->parts[k].
void simulate_install(const setup_list *list, const char *const *archives, check_result *out);
