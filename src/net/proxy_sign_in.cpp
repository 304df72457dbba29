// The answers to a proxy's 407, in the order of proxy_sign_in.h.
#include "net/proxy_sign_in.h"
#include <string.h>
#include <wchar.h>
#include <winhttp.h>
#include "base/log.h"
#include "base/platform.h"
#include "base/text.h"

// Picks one credential at a time for a proxy's 407 and learns from the verdict. next_sign_in
// chooses a step and hands out pointers into the proxy_sign_in, sign_in_outcome records whether
// the proxy took it, and sign_in_failure words the end from that record. Two sets of step bits
// steer the choice: *tried belongs to one request, while accepted and refused last until
// sign_in_begin, which must run first.
void sign_in_target(const wchar_t *proxy, wchar_t out[300])
{
    // Fits uncut: 28 characters of prefix, at most 255 of proxy and the terminator make 284.
    format_text(out, 300, L"VelmorinBuilder-Setup proxy %ls", proxy);
}

void sign_in_forget(proxy_sign_in *s)
{
    SecureZeroMemory(s->password, sizeof s->password);
    s->user[0] = 0;
}

void sign_in_begin(proxy_sign_in *s, const wchar_t *address)
{
    // Wiped first because SecureZeroMemory, unlike memset, is never optimized away. address must
    // not point into s, which is cleared before address is read.
    sign_in_forget(s);
    memset(s, 0, sizeof *s);
    format_text(s->address, ARRAYSIZE(s->address), L"%ls", address);
    // Not empty from here on, which is how proxy_answer_407 knows that a sign-in has begun.
    format_text(s->proxy, ARRAYSIZE(s->proxy), L"%ls", address[0] ? address : L"of this network");
}

// The scheme a user name and password go with: the strongest one offered.
static DWORD scheme_for_password(DWORD supported)
{
    const DWORD order[] = {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                           WINHTTP_AUTH_SCHEME_BASIC};
    // Offered Digest and Basic, this returns Digest: Basic, which sends the password merely
    // encoded, is left for when nothing else is offered.
    for (DWORD s : order)
        if (supported & s)
            return s;
    return 0;
}

static int answer_with(proxy_sign_in *s, int step, DWORD scheme, int *tried, sign_in_answer *out)
{
    *tried |= step;
    s->scheme = scheme;
    out->step = step;
    out->scheme = scheme;
    // out borrows the buffers of s, so it must be used before they are wiped or refilled.
    out->user = step == sign_in_windows ? NULL : s->user;
    out->password = step == sign_in_windows ? NULL : s->password;
    return 1;
}

// Whether step may answer this request: not tried by it, not refused in the run.
static int open_step(const proxy_sign_in *s, int tried, int step)
{
    return !(tried & step) && !(s->refused & step);
}

int next_sign_in(proxy_sign_in *s, int *tried, DWORD supported, int headless, sign_in_answer *out)
{
    DWORD windows = supported & WINHTTP_AUTH_SCHEME_NEGOTIATE ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                    : supported & WINHTTP_AUTH_SCHEME_NTLM    ? WINHTTP_AUTH_SCHEME_NTLM
                                                              : 0;
    DWORD with_password = scheme_for_password(supported);
    // A later request starts with what worked, reusing a user and password still in s without a
    // new read or dialog. The *tried test keeps a second 407 to the same request from getting the
    // same answer again.
    if (s->accepted && !(*tried & s->accepted)) {
        DWORD scheme = s->accepted == sign_in_windows ? windows : with_password;
        if (scheme)
            return answer_with(s, s->accepted, scheme, tried, out);
    }
    if (windows && open_step(s, *tried, sign_in_windows))
        return answer_with(s, sign_in_windows, windows, tried, out);
    if (!with_password)
        return 0;
    wchar_t target[300];
    sign_in_target(s->proxy, target);
    // The bit is set before the read, so a failed read is not repeated for this request.
    if (s->address[0] && open_step(s, *tried, sign_in_remembered)) {
        *tried |= sign_in_remembered;
        if (os().read_sign_in(target, s->user, ARRAYSIZE(s->user), s->password, ARRAYSIZE(s->password)))
            return answer_with(s, sign_in_remembered, with_password, tried, out);
        s->none_remembered = 1;
    }
    if (!headless && open_step(s, *tried, sign_in_asked)) {
        *tried |= sign_in_asked;
        wchar_t message[512];
        format_text(message, ARRAYSIZE(message),
                    L"The proxy %ls asks who you are before the setup may download the Velmorin Builder. Sign in "
                    L"with the user name and password of your school's or office's network.",
                    s->proxy);
        int remember = 0;
        // Without an address the dialog gets no remember flag, so remember stays 0 and
        // sign_in_outcome stores nothing.
        if (os().ask_sign_in(target, message, s->user, ARRAYSIZE(s->user), s->password, ARRAYSIZE(s->password),
                             s->address[0] ? &remember : NULL)) {
            s->remember = remember;
            return answer_with(s, sign_in_asked, with_password, tried, out);
        }
        sign_in_forget(s);
    }
    return 0;
}

static const wchar_t *step_words(int step)
{
    return step == sign_in_windows      ? L"the Windows sign-in"
           : step == sign_in_remembered ? L"the sign-in remembered in the Windows Credential Manager"
                                        : L"the sign-in asked for";
}

void sign_in_outcome(proxy_sign_in *s, int step, int accepted)
{
    log_line(L"Proxy %ls %ls %ls", s->proxy, accepted ? L"took" : L"refused", step_words(step));
    if (!accepted) {
        // Refusals add up over the run: Windows (1) and remembered (2) give 3, and open_step then
        // leaves only asked (4).
        s->refused |= step;
        if (s->accepted == step)
            s->accepted = 0;
        return;
    }
    s->accepted = step;
    // Stored only once the proxy has taken it, so a mistyped password is not kept.
    if (step != sign_in_asked || !s->remember)
        return;
    s->remember = 0;
    wchar_t target[300];
    sign_in_target(s->proxy, target);
    if (os().keep_sign_in(target, s->user, s->password))
        log_line(L"Kept the sign-in for the proxy %ls in the Windows Credential Manager (%ls)", s->proxy, target);
    else
        log_line(L"Could not keep the sign-in for the proxy %ls in the Windows Credential Manager (Windows error "
                 L"%lu)",
                 s->proxy, GetLastError());
}

result sign_in_failure(const proxy_sign_in *s, int headless)
{
    // Tested first: with no address the remembered step is skipped and none_remembered stays 0, so
    // the last headless message would speak of a refusal that never happened.
    if (headless && !s->address[0])
        return failure(L"The proxy of this network asks who you are, and Windows did not say which proxy it is, so "
                       L"the setup keeps no sign-in for it. Run the setup in window mode (without --cli) to sign in "
                       L"there, or ask your network's administrator.");
    if (headless && s->none_remembered)
        return failure(L"The proxy %ls asks who you are, and no sign-in for it is remembered on this computer. Run "
                       L"the setup once in window mode (without --cli) and sign in there with \"Remember my "
                       L"credentials\" ticked; later runs use that sign-in.",
                       s->proxy);
    if (headless)
        return failure(L"The proxy %ls refused the remembered sign-in. Run the setup once in window mode (without "
                       L"--cli) to sign in again, or ask your network's administrator.",
                       s->proxy);
    return failure(L"The proxy %ls refused the sign-in. Check the user name and password of your school's or "
                   L"office's network (or ask its administrator), then run the setup again and sign in.",
                   s->proxy);
}
