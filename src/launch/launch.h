// Launching: the start of an installed Builder without installing (the
// check that it is complete is the home's: home/layout.h).
#pragma once
#include <windows.h>
#include "base/sizes.h"
#include "home/home.h"

// Starts the current version's Builder of the home (NULL: none) with args (the setup's own
// less "--portable"), without a network and without waiting for it: 1 when
// it started; 0 when there is no home, no valid current.txt, no complete
// Builder or the start failed; -1 when a path to it does not fit. Never ends
// the run: the caller decides what a miss means. Main thread.
int launch_installed(const vb_home *home, const wchar_t *args);
