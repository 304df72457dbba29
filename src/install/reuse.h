// The take-over of a part from the current version, instead of unpacking it.
// Worker thread.
#pragma once
#include "text/setup_list.h"

// Takes part k over from the current version (moved per-user, copied in a
// portable home) when that version has the same archive: 1 when the part is
// in staging now; 0 when it must be unpacked. Never ends the run.
int reuse_part(const setup_part *part, int k, int n, const wchar_t *versions, const wchar_t *staging, const char *tag,
               int portable);
