// The setup list: fetched from its address (or through the release API)
// with retries, and read (list_fetch.h).
#include <utility>
#include "base/log.h"
#include "base/report.h"
#include "base/text.h"
#include "install/list_fetch.h"
#include "net/api_fallback.h"
#include "net/net.h"
#include "text/release_text.h"
#include "net/retry.h"

const wchar_t k_bad_name[] = L"The release's setup list has a name this setup does not accept. Try again later.";

// One GET of the list into buf: 1 with its text; what came in *got.
static int list_get(const char *url, mem_buf *buf, const wchar_t *accept, http_answer *got)
{
    release_buf(buf);
    mem_sink into(buf);
    http_get_options o = {&into, 0, accept, 0, ""};
    return http_fetch(url, &o, got) && buf->data;
}

// What the list's attempts learn beyond the status: a busy server's wait,
// and the failure that ends them at once (a secure connection that could
// not be checked).
struct list_fetch {
    retry_ask ask;
    result stop;
};

// One attempt: the list's own address, and the release API once when the
// server did not answer or failed. Done with the text in the buffer. A
// server that asked to be left alone for a while (Retry-After) is not asked
// again through the API, which lives on the same server.
static attempt_result list_attempt(mem_buf *buf, const char *tag, DWORD *answer, list_fetch *f)
{
    status(L"Looking for the latest Velmorin Builder...");
    char url[k_url_bytes];
    manifest_url(tag, url);
    http_answer got;
    int ok = list_get(url, buf, NULL, &got);
    *answer = got.status;
    if (ok)
        return attempt_done;
    if (secure_stop(url, &got, &f->stop))
        return attempt_stop;
    f->ask.asked = got.retry_after;
    DWORD first = *answer;
    if ((first != 0 && first < 500) || got.retry_after >= 0)
        return attempt_failed;
    char direct[k_url_bytes];
    DWORD api = 0;
    const char *to = api_address(url, 1, direct, &api);
    if (to != direct) {
        // The API's own answer (no such release, say) tells more than the
        // failure that sent the setup there.
        if (api != 0)
            *answer = api;
        return attempt_failed;
    }
    if (list_get(direct, buf, api_accept(to, direct), &got)) {
        *answer = got.status;
        return attempt_done;
    }
    if (secure_stop(direct, &got, &f->stop))
        return attempt_stop;
    // The list's own address decides what the user is told.
    *answer = first;
    return attempt_failed;
}

// Minutes, rounded up and at least 1, of a wait a busy server asked for.
static unsigned long long asked_minutes(long long seconds)
{
    unsigned long long minutes = ((unsigned long long)seconds + 59) / 60;
    return minutes > 0 ? minutes : 1;
}

result fetch_setup_list(mem_buf *buf, const char *tag)
{
    DWORD last = 0;
    list_fetch f;
    if (fetch_with_waits([&](int, DWORD *answer) { return list_attempt(buf, tag, answer, &f); },
                         [](DWORD answer, int seconds) {
                             status(L"The download server didn't answer (%lu). Trying again in %d s...", answer,
                                    seconds);
                         },
                         &last, &f.ask))
        return result();
    release_buf(buf);
    if (f.stop.failed())
        return std::move(f.stop);
    if (f.ask.beyond)
        return failure(L"The download server is busy and asked the setup to come back in %llu minutes. Try again "
                       L"then.",
                       asked_minutes(f.ask.asked));
    if (last == 404)
        return failure(L"The latest Velmorin release has no setup files yet. Download VelmorinBuilder.zip from the releases "
             L"page for now: %hs/" RELEASE_PROJECT_W L"/releases/latest",
             k_origin);
    if (last == 0) {
        char host[256];
        url_host(k_origin, host);
        return failure(L"Could not reach %hs to get the Velmorin Builder. Check your internet connection and try again.", host);
    }
    if (!retryable_status(last))
        return failure(L"The download server refused the setup list (HTTP %lu). Try again later, or download "
             L"VelmorinBuilder.zip from the releases page: %hs/" RELEASE_PROJECT_W L"/releases/latest",
             last, k_origin);
    return failure(L"The download server is failing right now (an error 500 or above, tried 8 times over 3 minutes). "
                   L"This is on the server's side: try again in a few minutes, or later today.");
}

result read_setup_list(char *text, setup_list *list, const char *wanted)
{
    parse_setup_list(text, list);
    switch (check_setup_list(list, wanted)) {
    case LIST_UNREADABLE:
        return failure(L"The release's setup list could not be read. Try again later.");
    case LIST_BAD_NAME:
        return failure(L"%ls", k_bad_name);
    case LIST_OTHER_TAG: {
        wchar_t got[k_tag_bytes], want[k_tag_bytes];
        // For the message only: a tag that does not convert shows as "".
        utf8_to_wide(list->tag, got, ARRAYSIZE(got));
        utf8_to_wide(wanted, want, ARRAYSIZE(want));
        return failure(L"The server answered with the setup list of %ls, not %ls (its download links can lag right "
                       L"after a release). Try the update again in a few minutes.",
                       got, want);
    }
    }
    return result();
}
