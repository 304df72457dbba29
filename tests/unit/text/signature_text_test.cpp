/*
 * Holds two text readers to the forms they accept and to near misses of them. Each list text goes
 * through read_list_signature, which must refuse it or give the length of the signed bytes, the
 * time and the decoded signature; no key takes part, so acceptance is about form alone. The second
 * test writes a key as base64 and feeds comma-separated pins to read_list_keys, which gives the
 * count of keys, 0 for empty text and -1 for malformed text. A failing row names itself and the
 * rest still run.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include "text/signature_text.h"

namespace
{

// 64 bytes 0x00..0x3f in base64: a signature in form (whether it verifies is
// the system's verifier's business, shown end to end).
const std::string SIG = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";
const std::string TIME = "2026-12-17T09:30:00Z";
const std::string LIST = "tag 1.0\nrun VelmorinBuilder/VelmorinBuilder.exe\n";

// One number serves as verdict and as expected length: an accepted text has a signed line before
// its signature, so its length cannot be 0.
struct sig_case {
    const char *what;
    std::string text;
    size_t signed_len; // 0: refused
};

TEST(read_list_signature, takes_only_a_list_whose_signature_line_ends_it)
{
    // The signed bytes stop where the signature line starts and take in the line end before it,
    // hence body.size() for the texts built on body.
    const std::string body = LIST + "signed " + TIME + "\n";
    const std::string crlf = "tag 1.0\r\nsigned " + TIME + "\r\n";
    const sig_case cases[] = {
        {"signed", body + "signature " + SIG + "\n", body.size()},
        {"no line end after the signature", body + "signature " + SIG, body.size()},
        {"line ends after it", body + "signature " + SIG + "\r\n\n\r", body.size()},
        {"CR LF lines", crlf + "signature " + SIG + "\r\n", crlf.size()},
        {"the signed line anywhere before", "signed " + TIME + "\n" + LIST + "signature " + SIG + "\n",
         LIST.size() + 8 + TIME.size()},
        {"unsigned", LIST, 0},
        {"a signature without a signed line", LIST + "signature " + SIG + "\n", 0},
        {"two signed lines", body + "signed " + TIME + "\nsignature " + SIG + "\n", 0},
        {"a signed line after the signature", LIST + "signature " + SIG + "\nsigned " + TIME + "\n", 0},
        {"text after the signature", body + "signature " + SIG + "\npart x\n", 0},
        {"a blank after the signature", body + "signature " + SIG + " \n", 0},
        {"a second signature", body + "signature " + SIG + "\nsignature " + SIG + "\n", 0},
        {"a NUL before the signature", LIST + std::string(1, '\0') + "signed " + TIME + "\nsignature " + SIG + "\n",
         0},
        {"the signature at the very start", "signature " + SIG + "\n", 0},
        {"a signature of 63 bytes", body + "signature " + SIG.substr(0, 84) + "\n", 0},
        {"a signature not in canonical form", body + "signature " + SIG.substr(0, 85) + "x==\n", 0},
        {"a time with a zone", LIST + "signed 2026-12-17T09:30:00+01:00\nsignature " + SIG + "\n", 0},
        {"a time with a blank after it", LIST + "signed " + TIME + " \nsignature " + SIG + "\n", 0},
        {"month 13", LIST + "signed 2026-13-17T09:30:00Z\nsignature " + SIG + "\n", 0},
        {"a keyword in capitals", LIST + "Signed " + TIME + "\nsignature " + SIG + "\n", 0},
    };
    for (const sig_case &c : cases) {
        list_signature sig;
        int ok = read_list_signature(c.text.data(), c.text.size(), &sig);
        EXPECT_EQ(c.signed_len != 0, ok) << c.what;
        if (ok && c.signed_len) {
            EXPECT_EQ(c.signed_len, sig.signed_len) << c.what;
            EXPECT_EQ(TIME, sig.time) << c.what;
            // SIG decodes to bytes that equal their own index, so the loop variable is the
            // expected value.
            for (unsigned i = 0; i < k_list_sig_bytes; i++)
                EXPECT_EQ(i, sig.sig[i]) << c.what;
        }
    }
}

TEST(read_list_keys, one_or_two_uncompressed_points)
{
    // A key in form: 0x04 then 64 bytes.
    unsigned char point[k_list_key_bytes];
    point[0] = 4;
    // 7 is odd, so the products modulo 256 differ at all 64 positions and a shifted byte shows.
    for (unsigned i = 1; i < k_list_key_bytes; i++)
        point[i] = (unsigned char)(i * 7);
    char pin[k_base64_key_chars + 1];
    base64_write(point, sizeof point, pin);
    ASSERT_EQ(k_base64_key_chars, strlen(pin));
    // Only the leading byte changes, so the second pin has the right length and must be refused
    // for its form. point keeps the 2 from here on.
    point[0] = 2;
    char compressed[k_base64_key_chars + 1];
    base64_write(point, sizeof point, compressed);
    const std::string p = pin;
    const struct {
        std::string pins;
        int count;
    } cases[] = {
        {"", 0},       {p, 1},           {p + "," + p, 2},           {p + "," + p + "," + p, -1}, {p + ",", -1},
        {"," + p, -1}, {p + " ", -1},    {p.substr(0, 87), -1},      {compressed, -1},            {p + "\n", -1},
    };
    for (const auto &c : cases) {
        unsigned char keys[k_max_list_keys][k_list_key_bytes];
        EXPECT_EQ(c.count, read_list_keys(c.pins.c_str(), keys)) << c.pins;
        if (c.count > 0) {
            // The comparison skips byte 0 because point[0] is now 2 while an accepted key has 4.
            // With two pins this looks at row 1, so the second key must have its own row.
            EXPECT_EQ(0, memcmp(keys[c.count - 1] + 1, point + 1, k_list_key_bytes - 1)) << c.pins;
        }
    }
}

} // namespace
