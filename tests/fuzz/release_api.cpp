// The scan of release API answers and the link forms. The first line of the
// input is the file name looked for, the rest the answer or the link.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include "net/release_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char origin[] = "https://releases.example";
    std::string in((const char *)data, size);
    size_t nl = in.find('\n');
    std::string file = in.substr(0, nl == std::string::npos ? 0 : nl).c_str();
    std::string body = nl == std::string::npos ? in : in.substr(nl + 1);
    char out[1024];
    if (api_answer_asset(body.data(), body.size(), file.c_str(), origin, out)) {
        if (strlen(out) > 1023 || strncmp(out, origin, strlen(origin)) != 0)
            __builtin_trap();
    }
    std::string link = std::string(origin) + "/" + body.c_str();
    char repo[256], tag[256], name[260];
    int latest;
    if (release_link_split(link.c_str(), origin, repo, tag, &latest, name)) {
        if (strlen(name) == 0 || strpbrk(name, "/?#"))
            __builtin_trap();
        api_address(origin, repo, latest ? NULL : tag, out);
    }
    release_link_split(body.c_str(), origin, repo, tag, &latest, name);
    return 0;
}
