// The run's home made ready before anything else happens: chosen (discovery,
// or for --portable a marked home found or made, its marker written whole),
// and published in the environment, where the Builder and the programs it
// starts find it. Main thread, before the worker starts.
#pragma once
#include <windows.h>
#include "home/home.h"

// Finds, prepares and publishes the run's home into *home: 1, or 0 when there
// is none to use. portable: --portable was given; self: the setup's own path
// (self_ok 0: it could not be had); game: the setup runs as a game's
// launcher.
int choose_home(vb_home *home, int portable, const wchar_t *self, int self_ok, int game);
