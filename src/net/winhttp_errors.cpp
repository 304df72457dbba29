// WinHTTP errors in words (net.h): their names for the support log, and
// the secure-channel failures that the user is told of as untrusted.
#include "base/text.h"
#include "net/net.h"
#include <string.h>
#include <winhttp.h>

// The WinHTTP errors a request commonly fails with, by name, so that the
// support log says what happened without a lookup.
static const struct {
    // Matched by equality in error_words, unlike the bits in k_cert_flags. A code without an entry
    // here is still logged, by its number alone.
    DWORD code;
    const wchar_t *name;
} k_errors[] = {
    {ERROR_WINHTTP_TIMEOUT, L"ERROR_WINHTTP_TIMEOUT"},
    {ERROR_WINHTTP_INTERNAL_ERROR, L"ERROR_WINHTTP_INTERNAL_ERROR"},
    {ERROR_WINHTTP_INVALID_URL, L"ERROR_WINHTTP_INVALID_URL"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, L"ERROR_WINHTTP_UNRECOGNIZED_SCHEME"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, L"ERROR_WINHTTP_NAME_NOT_RESOLVED"},
    {ERROR_WINHTTP_SHUTDOWN, L"ERROR_WINHTTP_SHUTDOWN"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, L"ERROR_WINHTTP_OPERATION_CANCELLED"},
    {ERROR_WINHTTP_CANNOT_CONNECT, L"ERROR_WINHTTP_CANNOT_CONNECT"},
    {ERROR_WINHTTP_CONNECTION_ERROR, L"ERROR_WINHTTP_CONNECTION_ERROR"},
    {ERROR_WINHTTP_RESEND_REQUEST, L"ERROR_WINHTTP_RESEND_REQUEST"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, L"ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, L"ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, L"ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, L"ERROR_WINHTTP_SECURE_INVALID_CA"},
    {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, L"ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, L"ERROR_WINHTTP_HEADER_NOT_FOUND"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, L"ERROR_WINHTTP_INVALID_SERVER_RESPONSE"},
    {ERROR_WINHTTP_REDIRECT_FAILED, L"ERROR_WINHTTP_REDIRECT_FAILED"},
    {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, L"ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
    {ERROR_WINHTTP_SECURE_INVALID_CERT, L"ERROR_WINHTTP_SECURE_INVALID_CERT"},
    {ERROR_WINHTTP_SECURE_CERT_REVOKED, L"ERROR_WINHTTP_SECURE_CERT_REVOKED"},
    {ERROR_WINHTTP_SECURE_FAILURE, L"ERROR_WINHTTP_SECURE_FAILURE"},
    {ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, L"ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE"},
    {ERROR_WINHTTP_AUTODETECTION_FAILED, L"ERROR_WINHTTP_AUTODETECTION_FAILED"},
    {ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, L"ERROR_WINHTTP_HEADER_SIZE_OVERFLOW"},
    {ERROR_WINHTTP_SECURE_FAILURE_PROXY, L"ERROR_WINHTTP_SECURE_FAILURE_PROXY"},
    {ERROR_NOT_ENOUGH_MEMORY, L"ERROR_NOT_ENOUGH_MEMORY"},
};

// The certificate's problems that WinHTTP reports with a secure failure.
static const struct {
    // One bit, tested with &, so several entries can apply to the same failure. error_words joins
    // their names in the order of this table.
    DWORD flag;
    const wchar_t *name;
} k_cert_flags[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, L"WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, L"WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, L"WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, L"WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, L"WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, L"WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, L"WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE"},
    {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, L"WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR"},
};

// Builds the line in two steps: the error's name and number first, then, when cert_flags is not 0,
// the flags appended behind it in hex and by name. out must hold cap characters; both steps write
// within that one buffer.
void error_words(DWORD error, DWORD cert_flags, wchar_t *out, int cap)
{
    const wchar_t *name = NULL;
    for (const auto &e : k_errors)
        if (e.code == error)
            name = e.name;
    // The number is printed in both cases, so an error that k_errors does not know can still be
    // looked up.
    if (name)
        format_text(out, cap, L"%ls (%lu)", name, error);
    else
        format_text(out, cap, L"Windows error %lu", error);
    // Without flags the text ends after the error; an empty list of flags would only suggest that
    // the certificate had been examined.
    if (cert_flags == 0)
        return;
    // Room for every flag at once: the eight names come to 351 characters and the seven separators
    // to 21, so 372 and the terminator fit in 512. Count again when k_cert_flags grows.
    wchar_t names[512] = L"";
    int used = 0;
    for (const auto &f : k_cert_flags)
        if (cert_flags & f.flag) {
            // used is 0 only before the first name, so the separator goes between names and never
            // in front. With the bits for INVALID_CA and CERT_CN_INVALID set, the result is the
            // two names with one " | " between them.
            int n = format_text(names + used, (int)ARRAYSIZE(names) - used, L"%ls%ls", used ? L" | " : L"", f.name);
            // A negative n must not be added to used, or the next name would be written at a wrong
            // place. The names gathered so far are still reported.
            if (n < 0)
                break;
            used += n;
        }
    // Measured again from the text itself, because either of the two formats above may have
    // written it. The append starts on the old terminator and gets only the room that is left, cap
    // - len.
    int len = (int)wcslen(out);
    // The hex value keeps bits that k_cert_flags has no name for; if none of the set bits is
    // known, the brackets are empty and the number alone tells.
    format_text(out + len, cap - len, L", certificate flags 0x%08lx (%ls)", cert_flags, names);
}

// Goes by the error code alone, without the certificate flags. Codes outside the list give 0, also
// those that k_errors can name, such as a timeout or a failed name lookup.
int secure_failure(DWORD error)
{
    switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return 1;
    }
    return 0;
}

// Picks one reason even when several flags are set: the tests run from the gravest to the least,
// and the first that matches wins. The error code counts only when none of the tested flags is
// set. The texts are static, so the caller may keep the pointer and must not free it.
const wchar_t *secure_reason(DWORD error, DWORD cert_flags)
{
    static const wchar_t untrusted[] = L"its certificate is not trusted";
    static const wchar_t dated[] = L"its certificate has expired or is not valid yet";
    static const wchar_t other_host[] = L"its certificate names another host";
    static const wchar_t channel[] = L"the secure channel could not be set up";
    // The flags say which; Wine 8.0 gives none and reports every certificate
    // it refuses (another CA, expired, another host) as
    // ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157), so under Wine the reason is
    // always the channel's, and the others are tested in unit tables.
    // A certificate nobody vouches for is the first thing to say: whatever
    // else it gets wrong, it would not be accepted anyway.
    if (cert_flags & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
                      WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE |
                      WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED))
        return untrusted;
    // Reached only when no flag of the group above is set: an unknown CA with a wrong date gives
    // "not trusted", a wrong date with a wrong host gives the date.
    if (cert_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return dated;
    if (cert_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return other_host;
    if (cert_flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)
        return channel;
    // No flag decided, so the code has to. It can name only one problem, so the order of these
    // cases does not matter.
    switch (error) {
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return dated;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return other_host;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return channel;
    }
    // Also the answer for the general ERROR_WINHTTP_SECURE_FAILURE without flags, and for any code
    // not listed above. The function does not check that the error is a secure failure at all;
    // that is what secure_failure tells.
    return untrusted;
}

// Copies what stands between "://" and the port, path, query or fragment; a text without "://" is
// read from its start, so "host:443/a" gives "host".
void url_host(const char *url, char out[256])
{
    const char *host = strstr(url, "://");
    host = host ? host + 3 : url;
    // strcspn stops at the terminator too, so a bare host is taken whole and an empty text gives
    // an empty host.
    size_t n = strcspn(host, ":/?#");
    // A longer host is cut to 255 characters, which leaves out[255] for the terminator that memcpy
    // does not write.
    if (n > 255)
        n = 255;
    memcpy(out, host, n);
    out[n] = 0;
}

// Joins the host from the request's URL with the reason drawn from the answer's error and flags.
// The host is narrow text and the reason wide, hence %hs and %ls in the format.
result untrusted_failure(const char *url, const http_answer *answer)
{
    char host[256];
    url_host(url, host);
    return failure(L"The secure connection to %hs could not be checked: %ls. A network that asks you to sign in "
                   L"first (in a hotel, an airport, a school) shows its own page instead: open a web browser, sign "
                   L"in, then run the setup again. A proxy or security program that inspects secure connections, "
                   L"or a wrong date and time on this computer, causes this too.",
                   host, secure_reason(answer->error, answer->cert_flags));
}
