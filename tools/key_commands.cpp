// velmorin-release keygen and pin: the publisher's key. keygen makes one and
// prints its pin; pin prints the pin of a key made before, the very string a
// setup is built with (VELMORIN_LIST_KEYS) and check --key takes, so that no
// one copies it from the output of an old keygen run.
#include <errno.h>
#include <string.h>
#include <openssl/evp.h>
#include "list_signing.h"
#include "release_cli.h"

int keygen_command(int argc, char **argv)
{
    if (argc != 3 || argv[2][0] == '-')
        return usage();
    std::string path = argv[2], pin;
    int err = write_new_list_key(path.c_str(), pin);
    if (err == EEXIST)
        return refuse(path + " exists; keygen never writes over a file, which may hold the only copy of a key");
    if (err < 0)
        return refuse("cannot make a key");
    if (err)
        return refuse("cannot write " + path + ": " + strerror(err));
    printf("%s: a new publisher's key, readable by you only; keep it offline, with a copy in a second place\n",
           path.c_str());
    printf("its pin goes into the setup's CMake cache variable VELMORIN_LIST_KEYS (\"CURRENT,NEW\" while moving to a "
           "new key):\n%s\n",
           pin.c_str());
    return 0;
}

int pin_command(int argc, char **argv)
{
    if (argc != 3 || argv[2][0] == '-')
        return usage();
    std::string path = argv[2], pem;
    if (!read_file(path, pem))
        return refuse("cannot read " + path);
    EVP_PKEY *key = read_list_key(pem.data(), pem.size());
    if (!key)
        return refuse(path + " holds no P-256 private key in unencrypted PEM, as keygen writes it");
    std::string pin = list_key_pin(key);
    EVP_PKEY_free(key);
    if (pin.empty())
        return refuse(path + " holds no P-256 private key in unencrypted PEM, as keygen writes it");
    printf("%s\n", pin.c_str());
    return 0;
}
