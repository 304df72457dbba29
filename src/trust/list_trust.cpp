// Whether the run may use the setup list it fetched. A setup built with the
// publisher's keys uses only a list they signed, and only the signed bytes of
// it; and it does not go back to a list signed before the one of the
// installed version unless the user names that list's tag. Whoever can change
// the files on the release server (or pass for it) could otherwise name their
// own archives with matching checksums, or serve an old release with its
// known faults again.
#include <string.h>
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "home/layout.h"
#include "trust/trust.h"

static const wchar_t k_not_signed[] = L"The release's setup list is not signed by the Velmorin Builder's publisher, so "
                                      L"this setup does not use it. Nothing was changed.";

int list_keys_pinned(void)
{
    return k_list_keys[0] != 0;
}

result trust_list(const char *text, size_t len, size_t *trusted, char time[k_signed_time_bytes])
{
    time[0] = 0;
    *trusted = len;
    if (!list_keys_pinned())
        return result();
    unsigned char keys[k_max_list_keys][k_list_key_bytes];
    int count = read_list_keys(k_list_keys, keys);
    list_signature sig;
    if (!read_list_signature(text, len, &sig)) {
        log_line(L"the setup list carries no signature in form");
        return failure(L"%ls", k_not_signed);
    }
    int by = count > 0 ? list_signed_by(text, sig.signed_len, sig.sig, keys, count) : 0;
    if (!by) {
        log_line(L"the setup list's signature is not by a key this setup trusts (%d known)", count < 0 ? 0 : count);
        return failure(L"%ls", k_not_signed);
    }
    memcpy(time, sig.time, k_signed_time_bytes);
    log_line(L"the setup list is signed %hs by key %d of %d", time, by, count);
    *trusted = sig.signed_len;
    return result();
}

int read_signed_record(const wchar_t *version, char time[k_signed_time_bytes])
{
    time[0] = 0;
    wchar_t path[k_path_chars];
    char text[k_tag_bytes];
    if (home_path(path, L"%ls\\%ls", version, k_signed_record) < 0)
        return 0;
    read_record(path, text);
    if (!signed_time_ok(text))
        return 0;
    memcpy(time, text, k_signed_time_bytes);
    return 1;
}

result refuse_older_list(const wchar_t *versions, const char *offered_tag, const char *time, const char *wanted)
{
    // Asked for by its tag, an older release is what the user wants.
    if (!time[0] || wanted[0])
        return result();
    wchar_t version[k_path_chars];
    char current[k_tag_bytes], installed_time[k_signed_time_bytes];
    current_tag(versions, current);
    if (!current[0] || home_path(version, L"%ls\\%hs", versions, current) < 0 ||
        !read_signed_record(version, installed_time) || strcmp(time, installed_time) >= 0)
        return result();
    wchar_t offered[k_tag_bytes], installed[k_tag_bytes];
    utf8_to_wide(offered_tag, offered, ARRAYSIZE(offered));
    utf8_to_wide(current, installed, ARRAYSIZE(installed));
    return failure(L"The download server offered the setup list of %ls, signed %hs, which is older than that of the installed "
         L"version %ls, signed %hs: an old release may have been served again, so this setup does not use it. "
         L"Nothing was changed. To install %ls anyway, run the setup with --tag %ls.",
         offered, time, installed, installed_time, offered, offered);
}
