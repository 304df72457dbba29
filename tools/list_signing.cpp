// The publisher's list keys and signatures through OpenSSL (list_signing.h).
#include "list_signing.h"
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

// r and s are numbers below the order of P-256: 32 bytes each, big-endian.
constexpr int k_half = k_list_sig_bytes / 2;

// The key and its pin are both made before the file is opened, so a failure in either returns -1
// with nothing at path. An error from a later file call still leaves pin filled, so callers go by
// the return value.
int write_new_list_key(const char *path, std::string &pin)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    pin = key ? list_key_pin(key) : "";
    if (pin.empty()) {
        EVP_PKEY_free(key);
        return -1;
    }
    // O_EXCL: a key already there may be the only copy of one that setups
    // pin, and losing it would strand them.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        // Saved first, since freeing the key may change errno.
        int err = errno;
        EVP_PKEY_free(key);
        return err;
    }
    // PEM_write_PrivateKey can fail inside OpenSSL without setting errno. Starting from 0 keeps a
    // stale value from being reported, and EIO stands in when none was set, so a failure never
    // returns 0.
    errno = 0;
    FILE *f = fdopen(fd, "w");
    bool ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 && fflush(f) == 0 &&
              fsync(fd) == 0;
    int err = ok ? 0 : errno ? errno : EIO;
    // fclose also closes fd, so fd is closed directly only when fdopen gave no stream. An error in
    // closing counts, but does not replace an earlier one.
    if ((f ? fclose(f) : close(fd)) != 0 && !err)
        err = errno ? errno : EIO;
    // Reached only after O_EXCL let the open succeed, so the file removed is the one created here.
    if (err)
        unlink(path);
    EVP_PKEY_free(key);
    return err;
}

// Without a callback OpenSSL would ask for a passphrase on the terminal; -1 makes reading an
// encrypted key fail instead.
static int no_passphrase(char *, int, int, void *)
{
    return -1;
}

// OpenSSL reports the curve it accepts as "P-256" under the name prime256v1.
static bool is_p256(EVP_PKEY *key)
{
    char group[32];
    size_t n = 0;
    return EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_group_name(key, group, sizeof group, &n) == 1 &&
           strcmp(group, "prime256v1") == 0;
}

EVP_PKEY *read_list_key(const char *pem, size_t len)
{
    BIO *b = BIO_new_mem_buf(pem, (int)len);
    EVP_PKEY *key = b ? PEM_read_bio_PrivateKey(b, nullptr, no_passphrase, nullptr) : nullptr;
    BIO_free(b);
    if (key && !is_p256(key)) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

std::string list_key_pin(EVP_PKEY *key)
{
    // From the coordinates, not the encoded point, which a key file may hold
    // compressed.
    BIGNUM *x = nullptr, *y = nullptr;
    // 0x04 marks an uncompressed point: x fills bytes 1 to 32 and y bytes 33 to 64. BN_bn2binpad
    // pads on the left, so a coordinate of 31 significant bytes gets a leading zero and y stays in
    // place.
    unsigned char point[k_list_key_bytes] = {0x04};
    bool ok = is_p256(key) && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
              BN_bn2binpad(x, point + 1, k_half) == k_half && BN_bn2binpad(y, point + 1 + k_half, k_half) == k_half;
    BN_free(x);
    BN_free(y);
    if (!ok)
        return "";
    char text[k_base64_key_chars + 1];
    base64_write(point, sizeof point, text);
    return text;
}

// OpenSSL signs into DER, whose length varies; this unpacks it into r then s, each padded to 32
// bytes.
int sign_list_bytes(EVP_PKEY *key, const char *bytes, size_t n, unsigned char sig[k_list_sig_bytes])
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    unsigned char der[128];
    size_t der_len = sizeof der;
    bool ok = c && EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(c, der, &der_len, (const unsigned char *)bytes, n) == 1;
    EVP_MD_CTX_free(c);
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const unsigned char *p = der;
    ECDSA_SIG *s = ok ? d2i_ECDSA_SIG(nullptr, &p, (long)der_len) : nullptr;
    ok = s && BN_bn2binpad(ECDSA_SIG_get0_r(s), sig, k_half) == k_half &&
         BN_bn2binpad(ECDSA_SIG_get0_s(s), sig + k_half, k_half) == k_half;
    ECDSA_SIG_free(s);
    return ok;
}

// The public key of the point; nullptr when it is not one of P-256 (the
// import checks that the point lies on the curve).
static EVP_PKEY *public_key(const unsigned char point[k_list_key_bytes])
{
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, (void *)point, k_list_key_bytes),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *key = nullptr;
    if (!c || EVP_PKEY_fromdata_init(c) != 1 || EVP_PKEY_fromdata(c, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(c);
    return key;
}

int list_key_usable(const unsigned char key[k_list_key_bytes])
{
    // The first byte is checked here because OpenSSL also takes the hybrid forms 0x06 and 0x07,
    // which have the same length.
    EVP_PKEY *k = key[0] == 0x04 ? public_key(key) : nullptr;
    EVP_PKEY_free(k);
    return k != nullptr;
}

int list_bytes_verify(const unsigned char key[k_list_key_bytes], const char *bytes, size_t n,
                      const unsigned char sig[k_list_sig_bytes])
{
    EVP_PKEY *k = key[0] == 0x04 ? public_key(key) : nullptr;
    ECDSA_SIG *s = ECDSA_SIG_new();
    BIGNUM *r = BN_bin2bn(sig, k_half, nullptr), *t = BN_bin2bn(sig + k_half, k_half, nullptr);
    bool ok = k && s && r && t && ECDSA_SIG_set0(s, r, t) == 1;
    // ECDSA_SIG_set0 hands r and t to s only when it succeeds; freeing them here after that would
    // free them twice.
    if (!ok) {
        BN_free(r);
        BN_free(t);
    }
    unsigned char *der = nullptr;
    int der_len = ok ? i2d_ECDSA_SIG(s, &der) : -1;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    // EVP_DigestVerify may return a negative number on error, so only 1 counts as verified.
    ok = der_len > 0 && c && EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, k) == 1 &&
         EVP_DigestVerify(c, der, (size_t)der_len, (const unsigned char *)bytes, n) == 1;
    EVP_MD_CTX_free(c);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(k);
    return ok;
}

int list_signer(const char *text, size_t len, const char *pins, list_signature *sig)
{
    unsigned char keys[k_max_list_keys][k_list_key_bytes];
    int count = read_list_keys(pins, keys);
    if (count <= 0 || !read_list_signature(text, len, sig))
        return 0;
    // Only the first signed_len bytes are checked, as the signature cannot cover itself. The first
    // key that verifies wins, in the order of pins.
    for (int k = 0; k < count; k++)
        if (list_bytes_verify(keys[k], text, sig->signed_len, sig->sig))
            return k + 1;
    return 0;
}
