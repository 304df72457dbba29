// The clean-up of the downloads folder once a new version is current
// (downloads_cleanup.cpp). Worker thread; never fails the run.
#pragma once
#include "text/setup_list.h"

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
