/*
 * Hashes data piece by piece through Windows CNG. A failed begin leaves the handles it could not
 * get NULL; sha256_add then does nothing, and sha256_end frees what was opened and gives 0 with an
 * empty text.
 */
#include <stdio.h>
#include "net/net.h"

int sha256_begin(sha256_state *s)
{
    s->alg = NULL;
    s->hash = NULL;
    if (BCryptOpenAlgorithmProvider(&s->alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0) {
        s->alg = NULL;
        return 0;
    }
    if (BCryptCreateHash(s->alg, &s->hash, NULL, 0, NULL, 0, 0) != 0) {
        s->hash = NULL;
        return 0;
    }
    return 1;
}

void sha256_add(sha256_state *s, const void *data, DWORD len)
{
    if (s->hash && len)
        BCryptHashData(s->hash, (PUCHAR)data, len, 0);
}

int sha256_end(sha256_state *s, char out[k_sha256_text])
{
    unsigned char digest[32];
    int ok = s->hash && BCryptFinishHash(s->hash, digest, 32, 0) == 0;
    if (s->hash)
        BCryptDestroyHash(s->hash);
    if (s->alg)
        BCryptCloseAlgorithmProvider(s->alg, 0);
    s->hash = NULL;
    s->alg = NULL;
    out[0] = 0;
    // Each terminator is overwritten by the next pair of digits; the last lands at out[64].
    if (ok)
        for (int i = 0; i < 32; i++)
            snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return ok;
}
