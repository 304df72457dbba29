// The names that become path pieces in a Builder home: folder and file names
// from a setup list, and version tags, which must not collide with the names
// the home's layout keeps for itself. Outside input: no windows.h, so that
// this also builds natively for fuzzing and the release tooling. Pure
// functions of their arguments: any thread.
#pragma once
#include "base/sizes.h"

// 1 when the name may become a path piece: ASCII letters, digits and "._+-",
// plus '/' and '\' as separators when allow_separators is 1; no empty
// component, none that ends in a dot (".", "..", "1.0.") and no leading separator.
int list_name_ok(const char *name, int allow_separators);
// 1 when the name may name a version folder under versions: it passes
// list_name_ok without separators, has at most 127 bytes, and is none of the
// names the home's layout keeps for itself there (a staging "<x>.part", a
// rollback backup "<x>.rollback-...", a "<x>.gone" on its way out, the records
// and their temporary files), compared as Windows compares names.
int tag_name_ok(const char *tag);
// 1 when two tags name the same folder on Windows: equal but for the case of
// ASCII letters (tags are ASCII by list_name_ok).
int same_tag(const char *a, const char *b);
