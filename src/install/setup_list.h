// The setup list and the names taken from it. Outside input: no windows.h, so
// that this also builds natively for fuzzing and the release tooling.
#pragma once

// 1 when the name may become a path piece: ASCII letters, digits and "._+-",
// plus '/' and '\' as separators when allow_separators is 1; no empty, "." or
// ".." component and no leading separator.
int list_name_ok(const char *name, int allow_separators);
