// Who the setup says it is when a proxy answers 407: first the Windows
// sign-in (Negotiate or NTLM with the logged-on user's own credentials,
// without asking), then the sign-in remembered for that proxy in the Windows
// Credential Manager, then, in window mode, the person once in Windows'
// credential dialog; what the proxy takes is kept for the rest of the run,
// and what the person told is remembered when they asked for it. Nothing of
// it goes to a file, the log or a child's command line. The kept sign-ins go
// through os() (platform.h). Worker thread only (the run's state is its own).
#pragma once
#include <windows.h>
#include "base/result.h"

constexpr unsigned k_sign_in_user_chars = 514;
constexpr unsigned k_sign_in_password_chars = 257;

// Where an answer comes from: one bit each, for the steps a request and the
// run have tried.
enum sign_in_step { sign_in_windows = 1, sign_in_remembered = 2, sign_in_asked = 4 };

// The run's sign-in at one proxy.
struct proxy_sign_in {
    wchar_t address[256]; // its host:port ("": WinHTTP did not say)
    wchar_t proxy[256];   // as messages name it: the address, or "of this network"
    int accepted;        // the step the proxy took (0: none yet)
    int refused;         // the steps it refused
    int none_remembered; // the Credential Manager held none for it
    int remember;        // the person asked for their answer to be remembered
    DWORD scheme;        // WINHTTP_AUTH_SCHEME_* of the last answer
    wchar_t user[k_sign_in_user_chars];
    wchar_t password[k_sign_in_password_chars];
};

// One answer to a 407: which step, the scheme, and the user (NULL with the
// password: the logged-on user's own credentials).
struct sign_in_answer {
    int step;
    DWORD scheme;
    const wchar_t *user;
    const wchar_t *password;
};

// The name of the kept credential of proxy (host:port):
// "VelmorinBuilder-Setup proxy <proxy>".
void sign_in_target(const wchar_t *proxy, wchar_t out[300]);
// Starts the run's sign-in at the proxy of address (host:port, "" when not
// known) over, forgetting any secret held. A sign-in is remembered, and read
// back, only for a proxy whose address is known: one kept for a proxy of
// unknown address would go to whatever proxy asks on the next network.
void sign_in_begin(proxy_sign_in *s, const wchar_t *address);
// The next answer to a 407 of the request that has tried the steps in
// *tried, whose proxy offers the schemes in supported (WINHTTP_AUTH_SCHEME_*
// bits): the step the proxy took earlier in the run first, then those not
// refused, in order; the dialog only when not headless. 1 with it in *out
// (its step added to *tried); 0 when none is left.
int next_sign_in(proxy_sign_in *s, int *tried, DWORD supported, int headless, sign_in_answer *out);
// The proxy answered the request after step: accepted (1: it took it, and an
// answer asked for with "remember" is kept now) or refused (0).
void sign_in_outcome(proxy_sign_in *s, int step, int accepted);
// The failure of a run whose proxy took none of the answers: it names the
// proxy and says what to do (headless with none remembered: run the setup
// once in window mode to sign in).
result sign_in_failure(const proxy_sign_in *s, int headless);
// Forgets the secret held (the end of a run, or a new proxy).
void sign_in_forget(proxy_sign_in *s);
