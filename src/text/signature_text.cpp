// The form of a signed setup list and the publisher's pins
// (text/signature_text.h).
#include "text/signature_text.h"
#include <string.h>

// Checks the form of a signed list and decodes the base64 in it and in the pins; no cryptography
// is done here. read_list_signature walks the lines, passes the time's value to signed_time_ok and
// the signature's to base64_read, and reports how many leading bytes are signed. read_list_keys
// cuts the pins at the comma and decodes each piece with the same base64_read. Outputs may be
// partly written when a reader fails, so they count only after success.
static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int sextet(char c)
{
    // strchr also finds the terminating NUL, so without the test a 0 byte would come back as 64.
    const char *p = c ? strchr(k_alphabet, c) : nullptr;
    return p ? (int)(p - k_alphabet) : -1;
}

int base64_read(const char *text, size_t text_len, unsigned char *out, size_t n)
{
    if (text_len != 4 * ((n + 2) / 3))
        return 0;
    // For 64 bytes pad is 2, for 65 it is 1; both take 88 characters, so the count of '=' tells
    // them apart.
    size_t pad = (3 - n % 3) % 3;
    size_t got = 0;
    for (size_t i = 0; i < text_len; i += 4) {
        int last = i + 4 == text_len;
        unsigned v = 0;
        for (size_t j = 0; j < 4; j++) {
            int s;
            if (last && j >= 4 - pad) {
                if (text[i + j] != '=')
                    return 0;
                s = 0;
            } else if ((s = sextet(text[i + j])) < 0) {
                return 0;
            }
            v = v << 6 | (unsigned)s;
        }
        unsigned char b[3] = {(unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
        // With one byte left, "QQ==" gives 0x41 and is taken; "QR==" leaves 0x10 in b[1] and is
        // refused.
        size_t take = last ? 3 - pad : 3;
        // One text per byte string: the bits the padding leaves over are 0.
        for (size_t j = take; j < 3; j++)
            if (b[j])
                return 0;
        memcpy(out + got, b, take);
        got += take;
    }
    return got == n;
}

void base64_write(const unsigned char *bytes, size_t n, char *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Bytes past the end count as 0 bits, which is the form base64_read insists on.
        unsigned v = (unsigned)bytes[i] << 16;
        if (i + 1 < n)
            v |= (unsigned)bytes[i + 1] << 8;
        if (i + 2 < n)
            v |= bytes[i + 2];
        out[o++] = k_alphabet[v >> 18 & 63];
        out[o++] = k_alphabet[v >> 12 & 63];
        out[o++] = i + 1 < n ? k_alphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < n ? k_alphabet[v & 63] : '=';
    }
    out[o] = 0;
}

static int digits(const char *p, int count, int lo, int hi)
{
    int v = 0;
    for (int i = 0; i < count; i++) {
        if (p[i] < '0' || p[i] > '9')
            return 0;
        v = v * 10 + (p[i] - '0');
    }
    return v >= lo && v <= hi;
}

int signed_time_ok(const char *t)
{
    // The length is tested first, so the fixed positions after it all lie inside the string.
    return strlen(t) == k_signed_time_bytes - 1 && digits(t, 4, 0, 9999) && t[4] == '-' && digits(t + 5, 2, 1, 12) &&
           t[7] == '-' && digits(t + 8, 2, 1, 31) && t[10] == 'T' && digits(t + 11, 2, 0, 23) && t[13] == ':' &&
           digits(t + 14, 2, 0, 59) && t[16] == ':' && digits(t + 17, 2, 0, 59) && t[19] == 'Z';
}

static int line_end(char c)
{
    return c == '\r' || c == '\n';
}

int read_list_signature(const char *text, size_t len, list_signature *out)
{
    const char *nul = (const char *)memchr(text, 0, len);
    if (nul)
        len = (size_t)(nul - text);
    static const char sig_key[] = "signature ", time_key[] = "signed ";
    const size_t sig_n = sizeof sig_key - 1, time_n = sizeof time_key - 1;
    int times = 0;
    for (size_t at = 0; at < len;) {
        if (line_end(text[at])) {
            at++;
            continue;
        }
        size_t end = at;
        while (end < len && !line_end(text[end]))
            end++;
        size_t n = end - at;
        if (n >= sig_n && memcmp(text + at, sig_key, sig_n) == 0) {
            // The first signature line ends the signed bytes; only line
            // ends may follow it, so nothing unsigned can be read.
            for (size_t k = end; k < len; k++)
                if (!line_end(text[k]))
                    return 0;
            // A signature on the first line would cover no bytes, so at must be past 0.
            if (at == 0 || times != 1 || !base64_read(text + at + sig_n, n - sig_n, out->sig, k_list_sig_bytes))
                return 0;
            out->signed_len = at;
            return 1;
        }
        if (n >= time_n && memcmp(text + at, time_key, time_n) == 0) {
            // The exact length is checked before the copy, which therefore always fits out->time.
            if (++times > 1 || n - time_n != k_signed_time_bytes - 1)
                return 0;
            memcpy(out->time, text + at + time_n, k_signed_time_bytes - 1);
            out->time[k_signed_time_bytes - 1] = 0;
            if (!signed_time_ok(out->time))
                return 0;
        }
        at = end;
    }
    return 0;
}

int read_list_keys(const char *pins, unsigned char keys[k_max_list_keys][k_list_key_bytes])
{
    if (!pins[0])
        return 0;
    int count = 0;
    for (const char *p = pins;; count++) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        // The count is tested before keys[count] is written, so a third pin fails without touching
        // memory past the array. A trailing comma leaves an empty piece, which base64_read refuses
        // by its length.
        if (count == (int)k_max_list_keys || !base64_read(p, n, keys[count], k_list_key_bytes) ||
            keys[count][0] != 0x04)
            return -1;
        if (!comma)
            return count + 1;
        p = comma + 1;
    }
}
