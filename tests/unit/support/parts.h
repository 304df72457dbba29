// Parts of a setup list for the Windows-side tests.
#pragma once
#include <string>
#include "text/setup_list.h"

// A part that fills dir, with its rename (from, to; "-" for none), its
// address, and a checksum of 64 fill characters.
setup_part make_part(const char *dir, const char *from, const char *to, const char *url, char fill = 'a');
// The address a downloaded part has in the tests of downloads and retries.
extern const char k_part_url[];
// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_of(const std::string &bytes);
// A part at k_part_url whose archive is whole: its size and checksum.
setup_part part_of(const std::string &whole);
