// The home's lock: one run at a time per home, since two would share its
// downloads and staging folders.
#pragma once
#include <windows.h>
#include "base/handles.h"
#include "base/result.h"

// One run at a time per home: waits, with a status line, while another setup
// holds the home (a lock file made new in it, opened without sharing; one
// left by a run that stopped is deleted first). The lock is held in *lock
// until that closes it (the run's top does before it shows a failure), or
// the process ends. Fails when no lock can be made: something else has the
// lock's name (a folder, a link, a second name of another file), or the home
// refuses the file for 10 s. Never goes on unlocked. Worker.
result lock_home(const wchar_t *home, int portable, unique_handle *lock);
// The home's lock when nobody holds it, without waiting; NULL otherwise.
HANDLE try_lock_home(const wchar_t *home);
