// The trust in the setup list: whether the run may use the list it fetched.
// A setup built with the publisher's keys uses only a list they signed, and
// only the signed bytes of it; and it does not go back to a list signed
// before the one the installed version came from unless the user names that
// list's tag. The signed list's form is signature_text.h's; the check of
// the signature is here (CNG's ECDSA over P-256).
#pragma once
#include <stddef.h>
#include <windows.h>
#include "base/result.h"
#include "base/sizes.h"
#include "text/signature_text.h"

// The publisher's keys this setup is built with: "" for none, else one pin or
// two separated by a comma.
extern const char k_list_keys[];
// 1 when the build has keys: a list must then be signed by one of them.
int list_keys_pinned(void);
// The bytes of the fetched list (len, which end at its first NUL) that the
// run may read, counted in *trusted: without keys all of them (time ""); with
// keys only those a pinned key signed, with the signing time in time. Fails
// for a list in another form, or signed by no pinned key.
result trust_list(const char *text, size_t len, size_t *trusted, char time[k_signed_time_bytes]);
// The time in the version's record: 1, or 0 when there is none in form.
int read_signed_record(const wchar_t *version, char time[k_signed_time_bytes]);
// Fails when a signed list (time, of the tag offered) is older than the one
// the installed current version came from, unless the user asked for a tag
// (wanted).
result refuse_older_list(const wchar_t *versions, const char *offered_tag, const char *time, const char *wanted);

// Which of count public keys (uncompressed P-256 points) made the signature
// (r and s) over the SHA-256 of the bytes: 1 for the first, 2 for the second,
// 0 for none, also when the system cannot take a key.
int list_signed_by(const char *bytes, size_t len, const unsigned char sig[64], const unsigned char (*keys)[65],
                   int count);
