// The release server's addresses (net.h): the setup list's URL and the
// release API's asset links, from the origin built into the exe.
#include <stdio.h>
#include <stdlib.h>
#include "net/net.h"
#include "text/release_text.h"

// Turns a tag or a release link into a download address. manifest_url only forms text;
// api_link_for splits a link, and api_asset_url fetches the API's answer into memory and picks the
// file's address from it.
const char k_origin[] = VELMORIN_ORIGIN;

int manifest_url(const char *tag, char out[k_url_bytes])
{
    const char *over = getenv("VELMORIN_SETUP_LIST");
    // An override set to empty text counts as none.
    if (over && over[0])
        return snprintf(out, k_url_bytes, "%s", over);
    if (!tag[0] || dev_build_tag(tag))
        tag = "nightly";
    return list_url_for_tag(k_origin, tag, out);
}

int api_asset_url(const char *repo, const char *tag, const char *file, char out[k_url_bytes], DWORD *status)
{
    char api[k_url_bytes];
    api_address(k_origin, repo, tag, api);
    mem_buf body = {NULL, 0, 0};
    mem_sink into(&body);
    int ok = http_get(api, &into, 0, L"application/vnd.github+json", status) && body.data &&
             api_answer_asset(body.data, body.len, file, k_origin, out);
    // Freed on success and failure alike, since a failed request may leave part of a body behind.
    free(body.data);
    return ok;
}

int api_link_for(const char *link, char out[k_url_bytes], DWORD *status)
{
    *status = 0;
    char repo[256];
    char tag[256];
    char file[k_path_chars];
    int latest = 0;
    if (!release_link_split(link, k_origin, repo, tag, &latest, file))
        return 0;
    return api_asset_url(repo, latest ? NULL : tag, file, out, status);
}
