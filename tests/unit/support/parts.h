// Parts of a setup list for the Windows-side tests.
#pragma once
#include "text/setup_list.h"

// A part that fills dir, with its rename (from, to; "-" for none), its
// address, and a checksum of 64 fill characters.
setup_part make_part(const char *dir, const char *from, const char *to, const char *url, char fill = 'a');
