// The proxy Windows names and the answers to its 407 (proxy.h).
#include "net/proxy.h"
#include <string.h>
#include <winhttp.h>
#include "base/log.h"
#include "base/report.h"
#include "base/text.h"
#include "net/proxy_sign_in.h"
#include "text/proxy_text.h"

// What the settings name, read once a run.
struct proxy_settings {
    int read;
    int detect;                     // automatic detection is on
    wchar_t script[1024];           // the configuration script's address ("": none)
    wchar_t named[1024];            // the proxy list named in the settings ("": none)
    wchar_t bypass[1024];           // its bypass list
    int script_asked;               // the script was asked for the run's first request
    WINHTTP_PROXY_INFO script_info; // its answer (dwAccessType 0: none to give)
    wchar_t script_proxy[1024];     // the proxy list it named
    wchar_t script_bypass[1024];
};

static proxy_settings g_settings;
static proxy_sign_in g_sign_in;
// The proxy the run's https requests go through, host:port ("": not known).
static wchar_t g_proxy[256];

// Copies a string WinHTTP gave (GlobalAlloc'd, or NULL) into out and frees it.
static void take_string(LPWSTR given, wchar_t *out, int cap)
{
    out[0] = 0;
    if (!given)
        return;
    format_text(out, cap, L"%ls", given);
    GlobalFree(given);
}

// Wide text as UTF-8 into cap bytes: 1, or 0 when it is not whole.
static int narrow(const wchar_t *text, char *out, int cap)
{
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, cap, NULL, NULL);
    if (n <= 0)
        out[0] = 0;
    return n > 0;
}

// The https proxy of a WinHTTP proxy list, as host:port, into g_proxy.
static void note_proxy(const wchar_t *list)
{
    char text[1024], https[256];
    g_proxy[0] = 0;
    if (narrow(list, text, sizeof text) && proxy_for_https(text, https, sizeof https))
        utf8_to_wide(https, g_proxy, ARRAYSIZE(g_proxy));
}

static void read_settings(void)
{
    proxy_settings *s = &g_settings;
    if (s->read)
        return;
    s->read = 1;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie;
    memset(&ie, 0, sizeof ie);
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        log_line(L"Proxy: Windows' proxy settings could not be read (Windows error %lu); the system's automatic "
                 L"proxy",
                 GetLastError());
        return;
    }
    s->detect = ie.fAutoDetect;
    take_string(ie.lpszAutoConfigUrl, s->script, ARRAYSIZE(s->script));
    take_string(ie.lpszProxy, s->named, ARRAYSIZE(s->named));
    take_string(ie.lpszProxyBypass, s->bypass, ARRAYSIZE(s->bypass));
    if (s->named[0]) {
        note_proxy(s->named);
        log_line(L"Proxy: %ls, as Windows names it for this user (not for: %ls)", s->named,
                 s->bypass[0] ? s->bypass : L"none");
    } else if (s->script[0]) {
        char text[1024];
        wchar_t shown[1024] = L"?";
        if (narrow(s->script, text, sizeof text))
            log_address(text, shown);
        log_line(L"Proxy: the configuration script %ls, as Windows names it for this user", shown);
    } else
        log_line(L"Proxy: none named in Windows' settings (automatic detection %ls); the system's automatic proxy",
                 s->detect ? L"on" : L"off");
}

HINTERNET proxy_session(const wchar_t *agent)
{
    read_settings();
    if (g_settings.named[0])
        return WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, g_settings.named,
                           g_settings.bypass[0] ? g_settings.bypass : WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET root =
        WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!root) // older systems know no automatic proxy
        root = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    return root;
}

// Asks the configuration script for url once a run, and keeps its answer.
static void ask_script(HINTERNET session, const wchar_t *url)
{
    proxy_settings *s = &g_settings;
    s->script_asked = 1;
    WINHTTP_AUTOPROXY_OPTIONS o;
    memset(&o, 0, sizeof o);
    o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = s->script;
    o.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info;
    memset(&info, 0, sizeof info);
    if (!WinHttpGetProxyForUrl(session, url, &o, &info)) {
        log_line(L"Proxy: the configuration script gave no answer (Windows error %lu); the system's automatic proxy",
                 GetLastError());
        return;
    }
    take_string(info.lpszProxy, s->script_proxy, ARRAYSIZE(s->script_proxy));
    take_string(info.lpszProxyBypass, s->script_bypass, ARRAYSIZE(s->script_bypass));
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && s->script_proxy[0]) {
        s->script_info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        s->script_info.lpszProxy = s->script_proxy;
        s->script_info.lpszProxyBypass = s->script_bypass[0] ? s->script_bypass : NULL;
        note_proxy(s->script_proxy);
        log_line(L"Proxy: %ls, as the configuration script names it", s->script_proxy);
    } else {
        s->script_info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        log_line(L"Proxy: none, as the configuration script says (a direct connection)");
    }
}

void proxy_for_request(HINTERNET session, HINTERNET request, const wchar_t *url)
{
    proxy_settings *s = &g_settings;
    if (s->named[0] || !s->script[0])
        return;
    if (!s->script_asked)
        ask_script(session, url);
    if (s->script_info.dwAccessType)
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &s->script_info, sizeof s->script_info);
}

// The schemes a 407 names, for the log.
static void scheme_words(DWORD supported, wchar_t *out, int cap)
{
    format_text(out, cap, L"%ls%ls%ls%ls", supported & WINHTTP_AUTH_SCHEME_NEGOTIATE ? L" Negotiate" : L"",
                supported & WINHTTP_AUTH_SCHEME_NTLM ? L" NTLM" : L"",
                supported & WINHTTP_AUTH_SCHEME_DIGEST ? L" Digest" : L"",
                supported & WINHTTP_AUTH_SCHEME_BASIC ? L" Basic" : L"");
}

// The proxy WinHTTP sent request through, into g_proxy, when the settings
// did not say (the system's automatic proxy found it).
static void learn_proxy(HINTERNET request)
{
    WINHTTP_PROXY_INFO info;
    memset(&info, 0, sizeof info);
    DWORD size = sizeof info;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_PROXY, &info, &size))
        return;
    if (info.lpszProxy)
        note_proxy(info.lpszProxy);
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
}

int proxy_answer_407(HINTERNET request, int *tried, int *step)
{
    if (!g_proxy[0])
        learn_proxy(request);
    if (!g_sign_in.proxy[0] || wcscmp(g_sign_in.address, g_proxy) != 0)
        sign_in_begin(&g_sign_in, g_proxy);
    const wchar_t *proxy = g_sign_in.proxy;
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) {
        log_line(L"Proxy %ls asks for a sign-in the setup cannot read", proxy);
        return 0;
    }
    if (*tried == 0) {
        wchar_t words[64];
        scheme_words(supported, words, ARRAYSIZE(words));
        log_line(L"Proxy %ls asks for a sign-in:%ls", proxy, words);
    }
    sign_in_answer a;
    if (!next_sign_in(&g_sign_in, tried, supported, run_headless(), &a))
        return 0;
    if (a.step == sign_in_windows) {
        // The logged-on user's own credentials go out only when the policy
        // lets them, and only to the proxy: the target below.
        DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
        WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
    }
    if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, a.scheme, a.user, a.password, NULL)) {
        log_line(L"Proxy %ls: the sign-in could not be given to WinHTTP (Windows error %lu)", proxy, GetLastError());
        return 0;
    }
    *step = a.step;
    return 1;
}

void proxy_answered(int step, int accepted)
{
    sign_in_outcome(&g_sign_in, step, accepted);
}

result proxy_refusal(void)
{
    return sign_in_failure(&g_sign_in, run_headless());
}
