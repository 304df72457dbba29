// The sign-ins a proxy asks for, as Windows keeps and asks for them
// (platform.h): generic credentials of the user in the Credential Manager,
// the password kept as UTF-16 without its 0, and Windows' own credential
// dialog. The dialog's DLL is loaded only when a proxy asks: most runs never
// show it, and the setup starts with the system folder as the only place
// DLLs come from.
#include <string.h>
#include <wchar.h>
#include "base/platform.h"
#include "base/report.h"
#include <wincred.h>

// Copies text of n characters with its 0 into out: 1, or 0 (out "") when it
// does not fit.
static int copy_whole(const wchar_t *text, size_t n, wchar_t *out, DWORD cap)
{
    if (cap == 0)
        return 0;
    out[0] = 0;
    if (n >= cap)
        return 0;
    memcpy(out, text, n * sizeof(wchar_t));
    out[n] = 0;
    return 1;
}

int windows_platform::read_sign_in(const wchar_t *target, wchar_t *user, DWORD user_cap, wchar_t *password,
                                   DWORD password_cap)
{
    PCREDENTIALW cred = NULL;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &cred))
        return 0;
    int ok = cred->UserName && cred->CredentialBlobSize % sizeof(wchar_t) == 0 &&
             copy_whole(cred->UserName, wcslen(cred->UserName), user, user_cap) &&
             copy_whole((const wchar_t *)cred->CredentialBlob, cred->CredentialBlobSize / sizeof(wchar_t), password,
                        password_cap);
    if (cred->CredentialBlob)
        SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    if (!ok) {
        SecureZeroMemory(password, password_cap * sizeof(wchar_t));
        user[0] = 0;
    }
    return ok;
}

int windows_platform::keep_sign_in(const wchar_t *target, const wchar_t *user, const wchar_t *password)
{
    CREDENTIALW cred;
    memset(&cred, 0, sizeof cred);
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t *>(target);
    cred.UserName = const_cast<wchar_t *>(user);
    cred.CredentialBlob = (LPBYTE) const_cast<wchar_t *>(password);
    cred.CredentialBlobSize = (DWORD)(wcslen(password) * sizeof(wchar_t));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&cred, 0) != 0;
}

typedef DWORD(WINAPI *prompt_fn)(PCREDUI_INFOW, PCWSTR, PCtxtHandle, DWORD, PWSTR, ULONG, PWSTR, ULONG, BOOL *, DWORD);

int windows_platform::ask_sign_in(const wchar_t *target, const wchar_t *message, wchar_t *user, DWORD user_cap,
                                  wchar_t *password, DWORD password_cap, int *remember)
{
    if (remember)
        *remember = 0;
    HMODULE dll = LoadLibraryExW(L"credui.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll)
        return 0;
    prompt_fn prompt = (prompt_fn)(void *)GetProcAddress(dll, "CredUIPromptForCredentialsW");
    int ok = 0;
    if (prompt) {
        CREDUI_INFOW info;
        memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        info.pszMessageText = message;
        info.pszCaptionText = k_setup_caption;
        BOOL save = FALSE;
        user[0] = 0;
        password[0] = 0;
        // The setup keeps the answer itself, once the proxy took it: the
        // dialog only asks (and offers the box).
        DWORD flags = CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_DO_NOT_PERSIST | CREDUI_FLAGS_ALWAYS_SHOW_UI |
                      (remember ? CREDUI_FLAGS_SHOW_SAVE_CHECK_BOX : 0);
        ok = prompt(&info, target, NULL, 0, user, user_cap, password, password_cap, remember ? &save : NULL,
                    flags) == NO_ERROR;
        if (remember)
            *remember = ok && save;
    }
    FreeLibrary(dll);
    return ok;
}
