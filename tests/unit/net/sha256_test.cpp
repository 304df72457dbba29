#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <windows.h>
#include <bcrypt.h>
#include "net/sha256.h"

namespace
{

// The digest of data fed to sha256_add in the given pieces (the last piece
// takes whatever the others leave).
std::string ours(const std::vector<unsigned char> &data, const std::vector<size_t> &pieces)
{
    sha256_state s;
    EXPECT_EQ(1, sha256_begin(&s));
    size_t at = 0;
    for (size_t n : pieces) {
        n = std::min(n, data.size() - at);
        sha256_add(&s, data.data() + at, (DWORD)n);
        at += n;
    }
    sha256_add(&s, data.data() + at, (DWORD)(data.size() - at));
    char out[k_sha256_text];
    EXPECT_EQ(1, sha256_end(&s, out));
    return out;
}

std::string ours(const std::string &text)
{
    return ours(std::vector<unsigned char>(text.begin(), text.end()), {});
}

// Windows' own SHA-256 (CNG), the reference.
std::string bcrypt(const std::vector<unsigned char> &data)
{
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    unsigned char digest[32];
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0)
        return "(no provider)";
    int ok = BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) == 0 &&
             BCryptHashData(hash, (PUCHAR)data.data(), (ULONG)data.size(), 0) == 0 &&
             BCryptFinishHash(hash, digest, 32, 0) == 0;
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok)
        return "(failed)";
    std::string hex;
    for (unsigned char b : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// Each test runs once on the portable compression and once on the SHA
// extensions' (skipped where the CPU has none).
class sha256 : public testing::TestWithParam<int>
{
  protected:
    void SetUp() override
    {
        int portable = GetParam();
        int sha_ext = sha256_force_portable(portable);
        ASSERT_TRUE(!portable || !sha_ext) << "the SHA extensions still hash";
        if (!portable && !sha_ext)
            GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    void TearDown() override
    {
        sha256_force_portable(0);
    }
};

INSTANTIATE_TEST_SUITE_P(paths, sha256, testing::Values(1, 0),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "portable" : "sha_ext"; });

// The standard's examples and NIST's long messages.
TEST_P(sha256, known_answers)
{
    struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
         "rstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.digest, ours(c.text)) << c.text.size() << " bytes";

    // A million 'a' in 1000 adds of 1000 bytes, most of which start and end
    // inside a block.
    std::vector<unsigned char> a(1000000, 'a');
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
              ours(a, std::vector<size_t>(999, 1000)));
}

// The end leaves the state as a begin does: the next message hashes alone.
TEST_P(sha256, end_starts_the_next_hash)
{
    sha256_state s;
    sha256_begin(&s);
    char out[k_sha256_text];
    sha256_add(&s, "not this", 8);
    ASSERT_EQ(1, sha256_end(&s, out));
    sha256_add(&s, "abc", 3);
    ASSERT_EQ(1, sha256_end(&s, out));
    EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", out);
    ASSERT_EQ(1, sha256_end(&s, out));
    EXPECT_STREQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", out);
}

// Random messages of every length around the block and padding boundaries
// and a few large ones, added in random pieces (empty ones among them),
// against CNG.
TEST_P(sha256, random_messages_in_random_pieces_match_bcrypt)
{
    std::mt19937 rng(20261218);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (size_t n : {4095, 65536, 65536 + 55, 1000003, 3 * 1048576 + 63})
        lengths.push_back(n);
    for (size_t len : lengths) {
        std::vector<unsigned char> data(len);
        for (auto &b : data)
            b = (unsigned char)rng();
        std::vector<size_t> pieces;
        size_t left = len;
        // Small messages in pieces of 0 to 70 bytes; large ones also in
        // pieces of up to 256 KiB, like the reads of a download.
        size_t most = len > 4096 && rng() % 2 ? 262144 : 70;
        while (left && pieces.size() < 4096) {
            size_t n = rng() % (most + 1);
            pieces.push_back(n);
            left -= std::min(n, left);
        }
        EXPECT_EQ(bcrypt(data), ours(data, pieces)) << len << " bytes in " << pieces.size() + 1 << " pieces";
        EXPECT_EQ(bcrypt(data), ours(data, {})) << len << " bytes in one piece";
    }
}

} // namespace
