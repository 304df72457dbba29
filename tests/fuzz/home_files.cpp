// The marker, pointer and version files of home discovery.
#include <stddef.h>
#include <stdint.h>
#include "text/home_text.h"

// Feeds the same bytes to three readers, each cut to its own size limit, and traps when an
// accepted pointer path is empty, starts with a slash or holds a colon or line break.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    marker_bytes_ok(data, size > 36 ? 36 : size);
    char16_t rel[260];
    if (pointer_bytes_path(data, size > 783 ? 783 : size, rel)) {
        if (rel[0] == 0 || rel[0] == u'\\' || rel[0] == u'/')
            __builtin_trap();
        for (const char16_t *p = rel; *p; p++)
            if (*p == u':' || *p == u'\r' || *p == u'\n')
                __builtin_trap();
    }
    version_bytes_builder_local(data, size > 2047 ? 2047 : size);
    return 0;
}
