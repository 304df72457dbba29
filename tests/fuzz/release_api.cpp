// The scan of release API answers and the link forms. The first line of the
// input is the file name looked for, the rest the answer or the link.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include "text/release_text.h"

static const char origin[] = "https://releases.example";

// What the setup fetches must lie on the release server: the origin and then
// a slash, so that "https://releases.example.evil/..." or
// "https://releases.example@evil/..." never passes for it.
static void must_be_on_origin(const char *address)
{
    size_t n = strlen(origin);
    if (strncmp(address, origin, n) != 0 || address[n] != '/')
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t nl = in.find('\n');
    std::string file = in.substr(0, nl == std::string::npos ? 0 : nl).c_str();
    std::string body = nl == std::string::npos ? in : in.substr(nl + 1);
    char out[1024];
    if (api_answer_asset(body.data(), body.size(), file.c_str(), origin, out)) {
        if (strlen(out) > 1023)
            __builtin_trap();
        must_be_on_origin(out);
    }
    std::string link = std::string(origin) + "/" + body.c_str();
    char repo[256], tag[256], name[260];
    int latest;
    if (release_link_split(link.c_str(), origin, repo, tag, &latest, name)) {
        if (strlen(name) == 0 || strpbrk(name, "/?#"))
            __builtin_trap();
        api_address(origin, repo, latest ? NULL : tag, out);
        must_be_on_origin(out);
    }
    // The body itself as a link: any host, any form. An accepted one lies on
    // the origin, like every address the setup asks the API about.
    if (release_link_split(body.c_str(), origin, repo, tag, &latest, name))
        must_be_on_origin(body.c_str());
    return 0;
}
