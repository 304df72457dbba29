// What a part archive unpacks to, read from its zip central directory: the
// free-space check before a part must count what tar will write, not only
// the archive. The archive is outside input (even one that matched its
// checksum may have been packed wrong), so every record is checked against
// the others and against the file before it is believed. No windows.h: this
// also builds natively, for fuzzing. Pure functions of their arguments: any
// thread; none ends the run.
#pragma once
#include <stddef.h>

// The bytes at the end of the file the caller reads for zip_find_directory:
// the end record (22 bytes and a comment of up to 65,535), the Zip64 locator
// before it (20) and a Zip64 end record without extensible data (56). Read
// min(file size, this) bytes.
constexpr size_t k_zip_tail_bytes = 65535 + 22 + 20 + 56;

// Where the central directory lies in the file, as the end records say.
struct zip_directory {
    unsigned long long offset;  // of its first byte in the file
    unsigned long long size;    // its bytes
    unsigned long long entries; // the headers it holds
};

// What the archive unpacks to.
struct zip_extent {
    unsigned long long bytes;   // the entries' uncompressed sizes, summed
    unsigned long long entries; // every entry, folders included
    unsigned long long files;   // the entries whose names do not end in "/"
};

// Finds the central directory from tail, the last tail_len bytes of a file of
// file_size bytes (tail_len <= file_size; tail_len must be
// min(file_size, k_zip_tail_bytes), or the records may lie before it).
// 1 with *out when, exactly:
// - an end record (signature 0x06054b50) lies in the tail whose comment ends
//   at the file's end; searched backwards from the end, the first such one
//   counts;
// - the archive is on one disk: disk numbers 0, the entries on this disk
//   those of the archive;
// - when a Zip64 locator (0x07064b50) stands right before the end record, it
//   names disk 0 of at most 1, and the Zip64 end record (0x06064b50, at least
//   56 bytes) lies inside the tail and ends right where the locator starts;
//   its figures count, and each 32-bit figure of the end record is either
//   its own or 0xFFFF/0xFFFFFFFF (a writer sets only those that overflow).
//   Without a locator the end record's figures count as they stand (65,535
//   entries need no Zip64 records);
// - the directory ends right where the end records begin (the Zip64 end
//   record, else the end record), and holds room for its entries' headers
//   (46 bytes each at least; none when it has no entries, and no bytes then).
// 0 otherwise, with *out zeroed; also when the tail cannot show whether a
// locator is there (the end record within 20 bytes of a tail that is not the
// whole file) or the Zip64 end record starts before the tail.
int zip_find_directory(const unsigned char *tail, size_t tail_len, unsigned long long file_size, zip_directory *out);

// Reads the central directory of len bytes (dir may be null when len is 0)
// as exactly entries headers (signature 0x02014b50, 46 bytes and the name,
// extra field and comment their lengths give), one after the other, that
// take exactly len bytes. An uncompressed size of 0xFFFFFFFF is read from the
// entry's Zip64 extra block (id 0x0001), whose first 8 bytes it is; the extra
// field must hold whole blocks (a header of 4 bytes and the data its size
// gives; fewer than 4 bytes left over are ignored, as zip readers do).
// 1 with *out (bytes summed, entries, files) when all of it holds and the
// sum fits in 64 bits; 0 otherwise, with *out zeroed.
int zip_sum_directory(const unsigned char *dir, size_t len, unsigned long long entries, zip_extent *out);
