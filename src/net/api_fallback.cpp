// The release API's fall-back (api_fallback.h): the one place that decides
// between a release link and the direct address the API gives for it.
#include "net/api_fallback.h"
#include "net/proxy.h"

const char *api_address(const char *link, int via_api, char direct[k_url_bytes], DWORD *answer,
                        int (*link_for)(const char *, char *, DWORD *))
{
    return via_api && link_for(link, direct, answer) ? direct : link;
}

const char *attempt_address(const char *url, int n, char direct[k_url_bytes], DWORD *answer,
                            int (*link_for)(const char *, char *, DWORD *))
{
    return api_address(url, n % 2 == 0, direct, answer, link_for);
}

const wchar_t *api_accept(const char *url, const char *direct)
{
    return url == direct ? L"application/octet-stream" : NULL;
}

int secure_stop(const char *url, const http_answer *got, result *stop)
{
    if (got->proxy_refused) {
        *stop = proxy_refusal();
        return 1;
    }
    if (got->status != 0 || !secure_failure(got->error))
        return 0;
    *stop = untrusted_failure(url, got);
    return 1;
}
