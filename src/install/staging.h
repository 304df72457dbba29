// The staging folder a version is built in (versions\<tag>.part) and the
// renames of a part inside it. Worker thread.
#pragma once
#include <windows.h>
#include "base/result.h"
#include "home/home.h"
#include "text/setup_list.h"

// Clears the staging folder and creates it anew, with the marker that shows
// it is the setup's own. The version of the same tag is left alone. Fails
// only through need_path.
result prepare_staging(const wchar_t *staging, int portable);
// The part's rename inside dest (a folder in staging); fails for a rename
// that fails, or that would pass through a folder link (the message names
// the home); one whose target exists is skipped.
result rename_part(const setup_part *part, const wchar_t *staging, const wchar_t *dest, int k, int n,
                   const vb_home *home);
