// The reader of the proxy list in Windows' settings: what it gives is one
// host:port that fits, and reads again as itself.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include "text/proxy_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    char out[64];
    if (!proxy_for_https(in.c_str(), out, sizeof out)) {
        if (out[0] != 0)
            __builtin_trap();
        return 0;
    }
    size_t n = strlen(out);
    if (n == 0 || n >= sizeof out || !strchr(out, ':') || strpbrk(out, " ;=@/"))
        __builtin_trap();
    char again[64];
    if (!proxy_for_https(out, again, sizeof again) || strcmp(out, again) != 0)
        __builtin_trap();
    return 0;
}
