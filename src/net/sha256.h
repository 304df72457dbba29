// SHA-256 in the program itself: a hash in progress over any number of
// pieces, and the hash of a buffer, of an open file and of a file by its
// path. Any thread but for the file's, which share one read buffer (worker
// thread). None of these ends the run.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <windows.h>
#include "base/sizes.h"

// A SHA-256 in progress: sha256_begin, any number of sha256_add (of any
// length, 0 too), then sha256_end, which gives the digest as 64 lower-case hex
// digits and leaves the state as sha256_begin does, ready for the next
// message. Plain data that holds nothing to free. The SHA
// extensions of the CPU hash where it has them, plain C++ elsewhere.
struct sha256_state {
    uint32_t h[8];
    unsigned long long bytes; // added since the begin
    unsigned char block[64];  // the last bytes % 64 of them, not yet hashed
};
int sha256_begin(sha256_state *s);
void sha256_add(sha256_state *s, const void *data, DWORD len);
int sha256_end(sha256_state *s, char out[k_sha256_text]);
// Tests only: 1 makes the process hash with the plain C++ rounds even on a CPU
// with the SHA extensions, 0 lets the CPU decide again. Gives 1 when the SHA
// extensions hash after the call.
int sha256_force_portable(int on);

// The SHA-256 of len bytes as hex: 1.
int buffer_sha256(const void *data, DWORD len, char out[k_sha256_text]);
// Adds the open file's bytes, from where it stands to its end, to the hash:
// 1 with their count in *bytes, 0 when it cannot be read whole.
int sha256_add_file(HANDLE h, sha256_state *s, unsigned long long *bytes);
// The file's SHA-256 as hex: 1, or 0 when it cannot be read.
int file_sha256(const wchar_t *path, char out[k_sha256_text]);
