// The setup list reader and its checks, over any bytes; and the reader of
// signed lists, which must take no text for signed unless its key signed
// exactly those bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <string>
#include <vector>
#include "text/piece_map.h"
#include "text/setup_list.h"
#include "list_signing.h"
#include "text/signature_text.h"

// Every name of an accepted list becomes a piece of a path under the version
// folder: it must not climb out of it (a ".." component), start at a root
// (a leading separator), name a drive or a stream (a colon), or hold a byte
// that a UTF-8 conversion could turn into something else (non-ASCII).
static void must_stay_inside(const char *name)
{
    if (name[0] == '/' || name[0] == '\\')
        __builtin_trap();
    const char *start = name;
    for (const char *p = name;; p++) {
        if (*p == ':' || (unsigned char)*p >= 0x80)
            __builtin_trap();
        if (*p && *p != '/' && *p != '\\')
            continue;
        if (p - start == 2 && start[0] == '.' && start[1] == '.')
            __builtin_trap();
        if (!*p)
            return;
        start = p + 1;
    }
}

static void must_pass(int ok)
{
    if (!ok)
        __builtin_trap();
}

// An accepted address is the whole one on its line, never one cut to fit:
// somewhere in the text it stands followed by a blank, a line end or the end.
static void must_be_whole(const std::string &text, const char *url)
{
    size_t n = strlen(url);
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + 1)) {
        char next = at + n < text.size() ? text[at + n] : 0;
        if (strchr(" \t\v\f\r\n", next))
            return;
    }
    __builtin_trap();
}

// A key made for this fuzzer alone, which signed seeds/setup_list/signed.txt;
// it signs nothing anywhere else.
static const char k_test_key[] = "-----BEGIN PRIVATE KEY-----\n"
                                 "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgzt00aXTOceufYmDl\n"
                                 "3cMyYrlE9wGsoZtVeovo/SxmCxmhRANCAASmhNaPN001oCarbHlKR0GFGdWYDvvC\n"
                                 "wG9Lt1yWjwMr9j+Ns6MIosMOoOz1mq31XLAyLDEDzhO5gX7+WFrdOv+j\n"
                                 "-----END PRIVATE KEY-----\n";
static const char k_test_pin[] =
    "BKaE1o83TTWgJqtseUpHQYUZ1ZgO+8LAb0u3XJaPAyv2P42zowiiww6g7PWarfVcsDIsMQPOE7mBfv5YWt06/6M=";
// The bytes of that seed: all that its signature covers, then its signature line.
static const char k_seed_signed[] =
    "tag 1.0\n"
    "run VelmorinBuilder/VelmorinBuilder.exe\n"
    "part aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 1048576 . VelmorinBuilder-1.0 "
    "VelmorinBuilder https://releases.example/Velmorin/Velmorin/releases/download/1.0/VelmorinBuilder-1.0.zip\n"
    "part bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb 12 VelmorinBuilder/tools - - "
    "https://h/VelmorinBuilder-python-3.zip\n"
    "signed 2026-12-17T09:30:00Z\n";
static const char k_seed_signature[] =
    "signature OctlCPI689D1azoWKhPE23yPXv8IdpyVpKyD47WQnhPtnj77NKhi8W6tKu8vriKrrU1iVqQrFjNoogyF+TY6ZA==\n";

static int same_list(const setup_list &a, const setup_list &b)
{
    if (strcmp(a.tag, b.tag) || strcmp(a.run, b.run) || a.part_count != b.part_count)
        return 0;
    for (unsigned i = 0; i < a.part_count; i++) {
        const setup_part &p = a.parts[i], &q = b.parts[i];
        if (strcmp(p.sha256, q.sha256) || p.size != q.size || strcmp(p.dir, q.dir) ||
            strcmp(p.rename_from, q.rename_from) || strcmp(p.rename_to, q.rename_to) || strcmp(p.url, q.url))
            return 0;
    }
    return 1;
}

static void read_list(const char *bytes, size_t n, setup_list *list)
{
    std::vector<char> text(bytes, bytes + n);
    text.push_back(0);
    parse_setup_list(text.data(), list);
}

struct test_signer {
    EVP_PKEY *key;
    setup_list seed;
};

// The key, and the seed's list; traps when the constants above do not agree.
static const test_signer &signer()
{
    static const test_signer s = [] {
        test_signer t;
        t.key = read_list_key(k_test_key, sizeof k_test_key - 1);
        must_pass(t.key && list_key_pin(t.key) == k_test_pin);
        std::string seed = std::string(k_seed_signed) + k_seed_signature;
        list_signature sig;
        must_pass(list_signer(seed.data(), seed.size(), k_test_pin, &sig) == 1 &&
                  sig.signed_len == sizeof k_seed_signed - 1);
        read_list(k_seed_signed, sizeof k_seed_signed - 1, &t.seed);
        return t;
    }();
    return s;
}

static void check_signed(const uint8_t *data, size_t size, const std::string &seen)
{
    const test_signer &s = signer();
    const char *text = (const char *)data;
    list_signature sig;
    if (!read_list_signature(text, size, &sig))
        return;
    // The signed bytes end where the signature line starts, inside the text
    // as the reader sees it.
    must_pass(sig.signed_len > 0 && sig.signed_len < seen.size() && strchr("\r\n", seen[sig.signed_len - 1]) &&
              seen.compare(sig.signed_len, 10, "signature ") == 0 && signed_time_ok(sig.time));
    if (list_signer(text, size, k_test_pin, &sig) == 1) {
        must_pass(sig.signed_len == sizeof k_seed_signed - 1 && memcmp(text, k_seed_signed, sig.signed_len) == 0);
        setup_list list;
        read_list(text, sig.signed_len, &list);
        must_pass(same_list(list, s.seed));
    }
    // Signed again by the key, the same bytes read back as the same signed
    // list, as make --sign insists before it writes one.
    unsigned char again[k_list_sig_bytes];
    char again_text[k_base64_key_chars + 1];
    must_pass(sign_list_bytes(s.key, text, sig.signed_len, again));
    base64_write(again, sizeof again, again_text);
    std::string resigned = seen.substr(0, sig.signed_len) + "signature " + again_text + "\n";
    list_signature back;
    must_pass(list_signer(resigned.data(), resigned.size(), k_test_pin, &back) == 1 &&
              back.signed_len == sig.signed_len && strcmp(back.time, sig.time) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    // The text as the reader sees it: it ends at its first NUL.
    std::string seen(text.data());
    check_signed(data, size, seen);
    static setup_list list;
    parse_setup_list(text.data(), &list);
    if (list.part_count > 16 || strlen(list.tag) > 127 || strlen(list.run) > 259)
        __builtin_trap();
    // A map is named for a part only in full: a checksum in form, a size the
    // map reader takes, a whole secure address.
    for (unsigned i = 0; i < list.part_count; i++) {
        const setup_part &p = list.parts[i];
        if (!p.map_sha256[0]) {
            must_pass(!p.map_url[0] && p.map_size == 0);
            continue;
        }
        must_pass(strlen(p.map_sha256) == 64 && strspn(p.map_sha256, "0123456789abcdef") == 64 && p.map_size >= 1 &&
                  p.map_size <= k_map_max_bytes && strncasecmp(p.map_url, "https://", 8) == 0);
        must_be_whole(seen, p.map_url);
        must_pass(seen.find("map ") != std::string::npos && seen.find(p.map_sha256) != std::string::npos);
    }
    int any = check_setup_list(&list, "");
    int wanted = check_setup_list(&list, "1.0");
    // The wanted tag only adds its own refusal, after every other check.
    if (any != LIST_OK ? wanted != any : (wanted != LIST_OK && wanted != LIST_OTHER_TAG))
        __builtin_trap();
    if (wanted == LIST_OK && strcmp(list.tag, "1.0") != 0)
        __builtin_trap();
    if (any != LIST_OK)
        return 0;
    must_pass(list_name_ok(list.tag, 0) && tag_name_ok(list.tag));
    must_stay_inside(list.tag);
    must_pass(list_name_ok(list.run, 1));
    must_stay_inside(list.run);
    for (unsigned i = 0; i < list.part_count; i++) {
        const setup_part &p = list.parts[i];
        must_pass(strcmp(p.dir, ".") == 0 || list_name_ok(p.dir, 1));
        must_stay_inside(p.dir);
        must_pass(strcmp(p.rename_from, "-") == 0 || list_name_ok(p.rename_from, 0));
        must_stay_inside(p.rename_from);
        must_pass(strcmp(p.rename_to, "-") == 0 || list_name_ok(p.rename_to, 0));
        must_stay_inside(p.rename_to);
        must_pass(strncasecmp(p.url, "https://", 8) == 0);
        must_be_whole(seen, p.url);
    }
    return 0;
}
