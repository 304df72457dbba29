// A signed setup list and the publisher's keys the setup is built with.
// Outside input: no windows.h, so that this also builds natively for fuzzing
// and the release tooling. Pure functions of their arguments: any thread, and
// none ends the run.
//
// A signed list is an ordinary list with two more lines, which setups that do
// not check signatures skip as lines of an unknown kind:
//   signed 2026-12-17T09:30:00Z
//   signature <base64 of the ECDSA P-256 signature: r and s, 32 bytes each>
// The signature line comes last; the signature is over the SHA-256 of every
// byte before it (the "signed" line among them), so a signed list is read
// from those bytes only and nothing may follow the signature but line ends.
#pragma once
#include <stddef.h>

// "YYYY-MM-DDTHH:MM:SSZ": the UTC time of signing, compared as text.
constexpr unsigned k_signed_time_bytes = 21;
// A publisher's public key: an uncompressed P-256 point (0x04, X, Y).
constexpr unsigned k_list_key_bytes = 65;
// The signature: r and s, big-endian, 32 bytes each.
constexpr unsigned k_list_sig_bytes = 64;
// A setup trusts at most two keys: the publisher's and its successor.
constexpr unsigned k_max_list_keys = 2;
// A key or a signature in base64 (65 and 64 bytes both take 88 characters).
constexpr unsigned k_base64_key_chars = 88;

struct list_signature {
    size_t signed_len;              // the bytes the signature covers: all before its line
    char time[k_signed_time_bytes]; // the value of the "signed" line
    unsigned char sig[k_list_sig_bytes];
};

// 1 when the text (len bytes, which end at the first NUL) is a signed list in
// form: one signature line of 88 base64 characters, the first line that
// begins with "signature ", followed by nothing but line ends; before it at
// least one line, exactly one "signed " line among them, whose value is a
// valid time and nothing else. 0 otherwise. Says nothing about whether the
// signature verifies.
int read_list_signature(const char *text, size_t len, list_signature *out);
// 1 when the text is "YYYY-MM-DDTHH:MM:SSZ" with a month, day, hour, minute
// and second in range.
int signed_time_ok(const char *time);
// The keys in pins: "" holds none, else one base64 key or two separated by a
// comma, each an uncompressed point. The count (0 to 2), or -1 when the text
// is anything else.
int read_list_keys(const char *pins, unsigned char keys[k_max_list_keys][k_list_key_bytes]);
// Standard base64 with padding, in its one canonical form, of exactly n bytes:
// 1 with them in out, else 0.
int base64_read(const char *text, size_t text_len, unsigned char *out, size_t n);
// Writes the base64 of n bytes and a terminating 0 into out, which holds
// 4 * ((n + 2) / 3) + 1 bytes.
void base64_write(const unsigned char *bytes, size_t n, char *out);
