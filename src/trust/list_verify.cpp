// The ECDSA P-256 check of a setup list's signature through CNG's bcrypt
// (trust.h); apart from the trust decisions, which need no Windows call.
#include <string.h>
#include <windows.h>
#include <bcrypt.h>
#include "trust/trust.h"

// The public key as BCrypt takes it: its header, then X and Y.
static int verify_with(const unsigned char digest[32], const unsigned char sig[64], const unsigned char key[65])
{
    BCRYPT_ALG_HANDLE alg = NULL;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, NULL, 0) != 0)
        return 0;
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
    BCRYPT_ECCKEY_BLOB head = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    memcpy(blob, &head, sizeof head);
    memcpy(blob + sizeof head, key + 1, 64);
    BCRYPT_KEY_HANDLE h = NULL;
    int ok = BCryptImportKeyPair(alg, NULL, BCRYPT_ECCPUBLIC_BLOB, &h, blob, sizeof blob, 0) == 0 &&
             BCryptVerifySignature(h, NULL, (PUCHAR)digest, 32, (PUCHAR)sig, 64, 0) == 0;
    if (h)
        BCryptDestroyKey(h);
    BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

int list_signed_by(const char *bytes, size_t len, const unsigned char sig[64], const unsigned char (*keys)[65],
                   int count)
{
    BCRYPT_ALG_HANDLE sha = NULL;
    unsigned char digest[32];
    if (len > 0xFFFFFFFFu || BCryptOpenAlgorithmProvider(&sha, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0)
        return 0;
    int hashed = BCryptHash(sha, NULL, 0, (PUCHAR)bytes, (ULONG)len, digest, 32) == 0;
    BCryptCloseAlgorithmProvider(sha, 0);
    if (!hashed)
        return 0;
    for (int k = 0; k < count; k++)
        if (verify_with(digest, sig, keys[k]))
            return k + 1;
    return 0;
}
