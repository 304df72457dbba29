// Zip archives for the tests of their readers (text/zip_text.h, and the
// reading of an archive on disk, install/zip_size.h): written byte by byte,
// so that a case can set any record the way a broken or hostile writer would.
#pragma once
#include <stddef.h>
#include <string>
#include <vector>
#include "text/zip_text.h"

// Little-endian figures, appended or set at an offset.
void put16(std::string &s, unsigned long long v);
void put32(std::string &s, unsigned long long v);
void put64(std::string &s, unsigned long long v);
void set16(std::string &s, size_t at, unsigned long long v);
void set32(std::string &s, size_t at, unsigned long long v);
void set64(std::string &s, size_t at, unsigned long long v);

struct zip_entry {
    const char *name;
    unsigned long long size; // uncompressed
    int zip64;               // the size stands in the Zip64 extra block, the header's field full
    unsigned comment;        // bytes of the entry's comment
    unsigned data;           // bytes of (made-up) compressed data after its local header
};

enum { no_zip64_end, zip64_marks, zip64_values };

struct zip_form {
    std::vector<zip_entry> entries;
    std::string comment;
    int zip64_end = no_zip64_end; // Zip64 end record and locator: none, the end record's figures full, or as they are
};

// The bytes, and where their records start.
struct zip_bytes {
    std::string data;
    size_t dir = 0, first_header = 0, end64 = 0, locator = 0, end = 0;
};

zip_bytes build(const zip_form &f);

// What a case must give: read, or refused by the step that can tell.
enum { find_refuses = 0, accepted = 1, sum_refuses = 2 };

// Reads an archive in memory as archive_unpacked reads a file: its tail,
// then the directory the tail names. 1 when both steps took it, else 0, with
// the step that refused it in *refused (find_refuses or sum_refuses).
int read_zip(const std::string &data, zip_extent *out, int *refused = nullptr);

// A tiny archive as Python's zipfile writes it (the test releases' parts):
// "part/" (a folder), "part/a.txt" ("hello\n", ZIP_STORED) and "part/b.bin"
// ("velmorin " 100 times, ZIP_DEFLATED).
extern const unsigned char python_zip[326];
