// The publisher's side of signed setup lists: the key, signing, and checking
// a signature as the setup does. The key is P-256 in an unencrypted PKCS#8
// PEM file; its pin is the base64 of the public point that setups are built
// with (VELMORIN_LIST_KEYS). The form of a signed list is read by
// text/signature_text.h, the very reader the setup uses.
#pragma once
#include <stddef.h>
#include <string>
#include "text/signature_text.h"

typedef struct evp_pkey_st EVP_PKEY;

// Makes a new key and writes it to path, a file that this creates, never one
// that exists, readable by its owner only. 0 when done, with the key's pin in
// pin; else the errno of the failed file call (EEXIST when path exists), or
// -1 when no key could be made; no file is left behind then.
int write_new_list_key(const char *path, std::string &pin);
// The P-256 private key in a PEM text, or nullptr when there is none (an
// encrypted key is none: nothing asks for a passphrase). Free with EVP_PKEY_free.
EVP_PKEY *read_list_key(const char *pem, size_t len);
// The key's pin, or "" when it is not a P-256 key.
std::string list_key_pin(EVP_PKEY *key);
// 1 with the key's signature of the n bytes in sig, else 0.
int sign_list_bytes(EVP_PKEY *key, const char *bytes, size_t n, unsigned char sig[k_list_sig_bytes]);
// 1 when the public key is a point of P-256, as a setup can use it.
int list_key_usable(const unsigned char key[k_list_key_bytes]);
// 1 when sig is the key's signature of the n bytes.
int list_bytes_verify(const unsigned char key[k_list_key_bytes], const char *bytes, size_t n,
                      const unsigned char sig[k_list_sig_bytes]);
// Which of the keys in pins (as read_list_keys reads them) signed the list
// text: 1 or 2, with its signature in sig; 0 when the text is no signed list
// in form, the pins are malformed or no key verifies the signature.
int list_signer(const char *text, size_t len, const char *pins, list_signature *sig);
