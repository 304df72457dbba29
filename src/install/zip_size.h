// What a part archive on disk unpacks to, so that the free-space check can
// count what tar will write beside the archive itself. Reads only the end of
// the file and its central directory (zip_text.h decides over their bytes).
// Any thread; nothing here ends the run.
#pragma once
#include "text/zip_text.h"

// The largest central directory read: about 800,000 entries of 80-byte
// names; a part's archive holds far fewer.
constexpr unsigned long long k_zip_directory_max_bytes = 64ull << 20;

// Opens the archive (an existing file, shared for reading only, so no writer
// changes it meanwhile), reads its end records and its central directory and
// sums its entries: 1 with *out, or 0 with *out zeroed when the file cannot
// be opened or read, is not a zip archive whose records agree, or its
// directory exceeds k_zip_directory_max_bytes.
int archive_unpacked(const wchar_t *archive, zip_extent *out);
