// The release API's fall-back: where an attempt of a fetch goes (a release
// link's own address, or the direct address the API gives for it), the
// Accept header each asks with, and the failure that ends a fetch's attempts
// whichever address it goes to. The setup list's fetch and a part's (whole or
// in pieces) choose their addresses here; each says when it asks the API.
// Worker thread; nothing here ends the run.
#pragma once
#include <windows.h>
#include "base/result.h"
#include "base/sizes.h"
#include "net/net.h"

// The address to go to: with via_api, the direct address the release API
// (link_for) gives for the link, in direct (*answer: the API's status);
// without, or when it gives none, the link itself.
const char *api_address(const char *link, int via_api, char direct[k_url_bytes], DWORD *answer,
                        int (*link_for)(const char *, char *, DWORD *) = api_link_for);
// The address attempt n of a part goes to: every second attempt asks the
// release API (link_for) for the part's direct address and goes there when
// there is one (in direct; *answer: the API's status); the others, and one
// without a direct address, go to the part's own address.
const char *attempt_address(const char *url, int n, char direct[k_url_bytes], DWORD *answer,
                            int (*link_for)(const char *, char *, DWORD *) = api_link_for);
// The Accept header of a request to url, chosen with api_address into
// direct: the API's direct address serves the file only when asked for its
// bytes (application/octet-stream); a link's own address takes none (NULL).
const wchar_t *api_accept(const char *url, const char *direct);
// 1 when a failed request to url (its answer got) ends the attempts to come:
// a secure connection that could not be checked meets the same network and
// certificate on every retry; *stop then says so (untrusted_failure). So
// does a proxy that took none of the sign-ins the setup had (proxy_refusal).
int secure_stop(const char *url, const http_answer *got, result *stop);
