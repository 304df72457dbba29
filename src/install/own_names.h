// The names the run writes into must be the setup's own before it writes:
// the versions folder, the version and its staging folder, and the downloads
// folder. Worker thread.
#pragma once
#include "base/result.h"

struct install_run;

// What stands at the names the run is about to install into (the versions
// folder, versions\<tag> and its staging folder) must be the setup's: a link
// or a file there, and in a home chosen by hand a folder without the setup's
// proof (version_proven), fails with a message that names it, before
// anything is written. Nothing at a name is fine.
result own_version_names(const install_run *run, const wchar_t *version);
// Makes the downloads folder: a failure, before anything is written into it,
// when it is a link (junction or symbolic link) to another place.
result use_downloads(const wchar_t *downloads);
