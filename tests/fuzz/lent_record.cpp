// The record of the folders a version lent to an update: a file of the home
// that the next run reads before it moves folders back into the version.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "text/lent_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static lent_record r;
    if (!lent_record_read((const char *)data, size, &r))
        return 0;
    // Every name becomes a path piece: it must be one a list may name.
    if (!tag_name_ok(r.from) || !tag_name_ok(r.to))
        __builtin_trap();
    for (unsigned i = 0; i < r.count; i++)
        if (!list_name_ok(r.folder[i], 1) || strlen(r.sha256[i]) != 64)
            __builtin_trap();
    // A record is read only when it is exactly what the setup writes.
    static char again[k_lent_bytes];
    int n = lent_record_form(&r, again, sizeof again);
    if (n < 0 || (size_t)n != size || memcmp(again, data, size) != 0)
        __builtin_trap();
    return 0;
}
