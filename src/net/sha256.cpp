// SHA-256 (FIPS 180-4) in the program itself. Every byte the setup downloads
// or takes from a kept archive goes through here, some of it twice (a piece
// against its map, then the whole archive). Wine's BCrypt hashed at about
// 217 MiB/s and made every begin open an algorithm provider; the x86 SHA
// extensions, which most x86-64 CPUs of recent years have, hash several
// times faster, and a plain state makes a begin free.
#include <string.h>
#include <atomic>
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#include "base/file_open.h"
#include "base/handles.h"
#include "net/sha256.h"

// GCC and clang emit the SHA instructions only in functions that ask for
// them, so that the rest of the exe keeps the baseline ISA and still runs on
// CPUs without them; MSVC emits any intrinsic anywhere.
#if defined(__GNUC__) || defined(__clang__)
#define SHA_EXT_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#else
#define SHA_EXT_TARGET
#endif

static const uint32_t k_round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static const uint32_t k_initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

static uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// The compression function as the standard writes it, for CPUs without the
// extensions.
static void blocks_portable(uint32_t h[8], const unsigned char *p, size_t blocks)
{
    for (; blocks; blocks--, p += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; t++)
            w[t] = load_be32(p + 4 * t);
        for (int t = 16; t < 64; t++) {
            uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 64; t++) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k_round[t] + w[t];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

// Four rounds with the message words w (t .. t+3). sha256rnds2 does two
// rounds on the state split in two registers, {A,B,E,F} and {C,D,G,H} (A in
// the top lane), taking the sums W+K from the low half of its third operand;
// after two rounds the old {A,B,E,F} is the new {C,D,G,H}, so the second call
// swaps the roles back.
static inline SHA_EXT_TARGET void rounds4(__m128i *abef, __m128i *cdgh, __m128i w, int t)
{
    __m128i wk = _mm_add_epi32(w, _mm_loadu_si128((const __m128i *)(k_round + t)));
    *cdgh = _mm_sha256rnds2_epu32(*cdgh, *abef, wk);
    *abef = _mm_sha256rnds2_epu32(*abef, *cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// The next four message words from the last sixteen (w0 the oldest four):
// msg1 adds sigma0 of the words t-15 to those of t-16, the words t-7 are
// added here, and msg2 adds sigma1 of the words t-2, two of which it makes
// itself.
static inline SHA_EXT_TARGET __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(sum, w3);
}

static SHA_EXT_TARGET void blocks_sha_ext(uint32_t h[8], const unsigned char *p, size_t blocks)
{
    // Big-endian words: reverse the bytes of each 32-bit lane.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0xb1);
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)(h + 4)), 0x1b);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xf0);
    for (; blocks; blocks--, p += 64) {
        __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16)), swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 32)), swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 48)), swap);
        rounds4(&abef, &cdgh, w0, 0);
        rounds4(&abef, &cdgh, w1, 4);
        rounds4(&abef, &cdgh, w2, 8);
        rounds4(&abef, &cdgh, w3, 12);
        for (int t = 16; t < 64; t += 16) {
            w0 = next_words(w0, w1, w2, w3);
            rounds4(&abef, &cdgh, w0, t);
            w1 = next_words(w1, w2, w3, w0);
            rounds4(&abef, &cdgh, w1, t + 4);
            w2 = next_words(w2, w3, w0, w1);
            rounds4(&abef, &cdgh, w2, t + 8);
            w3 = next_words(w3, w0, w1, w2);
            rounds4(&abef, &cdgh, w3, t + 12);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128((__m128i *)h, _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128((__m128i *)(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// SHA extensions: CPUID leaf 7, EBX bit 29; the shuffles around them need
// SSSE3 and SSE4.1 (leaf 1, ECX bits 9 and 19).
static int cpu_has_sha_ext()
{
    unsigned r1[4] = {}, r7[4] = {};
#if defined(_MSC_VER)
    int v[4];
    __cpuid(v, 0);
    if (v[0] < 7)
        return 0;
    __cpuid(v, 1);
    memcpy(r1, v, sizeof r1);
    __cpuidex(v, 7, 0);
    memcpy(r7, v, sizeof r7);
#else
    if (__get_cpuid_max(0, NULL) < 7)
        return 0;
    __cpuid(1, r1[0], r1[1], r1[2], r1[3]);
    __cpuid_count(7, 0, r7[0], r7[1], r7[2], r7[3]);
#endif
    return (r7[1] >> 29 & 1) && (r1[2] >> 9 & 1) && (r1[2] >> 19 & 1);
}

static int g_sha256_portable_forced;

// Asked once per process (the CPU does not change under it): -1 until then.
// Not a function's static: its thread-safe first use would bring the C++
// runtime's guard, with threads and unwinding behind it, into the exe; two
// threads that ask at once both get the same answer.
static std::atomic<int> g_sha_ext{-1};

static void compress(uint32_t h[8], const unsigned char *p, size_t blocks)
{
    int sha_ext = g_sha_ext.load(std::memory_order_relaxed);
    if (sha_ext < 0) {
        sha_ext = cpu_has_sha_ext();
        g_sha_ext.store(sha_ext, std::memory_order_relaxed);
    }
    if (sha_ext && !g_sha256_portable_forced)
        blocks_sha_ext(h, p, blocks);
    else
        blocks_portable(h, p, blocks);
}

int sha256_force_portable(int on)
{
    g_sha256_portable_forced = on;
    return !on && cpu_has_sha_ext();
}

int sha256_begin(sha256_state *s)
{
    memcpy(s->h, k_initial, sizeof s->h);
    s->bytes = 0;
    return 1;
}

void sha256_add(sha256_state *s, const void *data, DWORD len)
{
    if (len == 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t held = (size_t)(s->bytes % 64);
    s->bytes += len;
    if (held) {
        size_t take = 64 - held < len ? 64 - held : len;
        memcpy(s->block + held, p, take);
        p += take;
        len -= (DWORD)take;
        if (held + take < 64)
            return;
        compress(s->h, s->block, 1);
    }
    // Whole blocks straight from the caller's buffer, without a copy.
    size_t whole = len / 64;
    if (whole)
        compress(s->h, p, whole);
    memcpy(s->block, p + whole * 64, len % 64);
}

int sha256_end(sha256_state *s, char out[k_sha256_text])
{
    // A 1 bit, zeros up to 8 bytes short of a block's end, then the message's
    // length in bits, big-endian.
    unsigned long long bits = s->bytes * 8;
    unsigned char pad[64 + 8] = {0x80};
    size_t held = (size_t)(s->bytes % 64);
    size_t zeros_to = held < 56 ? 56 : 120;
    for (int i = 0; i < 8; i++)
        pad[zeros_to - held + i] = (unsigned char)(bits >> (56 - 8 * i));
    sha256_add(s, pad, (DWORD)(zeros_to - held + 8));
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            out[8 * i + j] = hex[s->h[i] >> (28 - 4 * j) & 15];
    out[64] = 0;
    sha256_begin(s);
    return 1;
}

int buffer_sha256(const void *data, DWORD len, char out[k_sha256_text])
{
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, data, len);
    return sha256_end(&s, out);
}

// Files are read in pieces of 1 MiB, into one buffer.
static unsigned char file_sha256_buf[1 << 20];

int sha256_add_file(HANDLE h, sha256_state *s, unsigned long long *bytes)
{
    *bytes = 0;
    DWORD got = 0;
    BOOL read_ok;
    while ((read_ok = ReadFile(h, file_sha256_buf, sizeof file_sha256_buf, &got, NULL)) && got > 0) {
        sha256_add(s, file_sha256_buf, got);
        *bytes += got;
    }
    // A read that failed half-way must not pass for the digest of the file.
    return read_ok != 0;
}

int file_sha256(const wchar_t *path, char out[k_sha256_text])
{
    sha256_state s;
    sha256_begin(&s);
    unsigned long long bytes;
    unique_handle h(
        open_read(path, FILE_FLAG_SEQUENTIAL_SCAN));
    int read_ok = h.valid() && sha256_add_file(h.get(), &s, &bytes);
    return sha256_end(&s, out) && read_ok;
}
