// The proxy of the run's requests, as Windows names it for this user
// (WinHttpGetIEProxyConfigForCurrentUser), read and logged once a run: a
// proxy named in the settings, with its bypass list, is the session's own; a
// configuration script is asked for the run's first request and its answer
// given to every request (a direct connection when it names no proxy);
// automatic detection alone, as Windows has it when nothing is set, is left
// to the session's automatic proxy. And the answers to a proxy's 407
// (proxy_sign_in.h), given to the proxy alone (WINHTTP_AUTH_TARGET_PROXY),
// never to the release server or a redirect. Worker thread only.
#pragma once
#include <windows.h>
#include <winhttp.h>
#include "base/result.h"

// Opens a WinHTTP session for user agent agent with the proxy Windows names:
// the session, or NULL with the Windows error in GetLastError.
HINTERNET proxy_session(const wchar_t *agent);
// Gives request (to url, of session) the proxy the configuration script names
// for it, when the settings name a script.
void proxy_for_request(HINTERNET session, HINTERNET request, const wchar_t *url);
// Answers a 407 to request, which has tried the steps in *tried: 1 with the
// answer set on the request (its step in *step), to be sent again; 0 when
// no answer is left.
int proxy_answer_407(HINTERNET request, int *tried, int *step);
// The proxy answered a request sent again after step: accepted or refused.
void proxy_answered(int step, int accepted);
// The failure of a request whose proxy took no answer (proxy_sign_in.h).
result proxy_refusal(void);
