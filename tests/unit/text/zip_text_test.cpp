#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "install/zip_size.h"
#include "text/zip_text.h"
#include "support/fs.h"

namespace
{

// Zip archives written here byte by byte, so that each case can set any
// record the way a broken or hostile writer would.
void put16(std::string &s, unsigned long long v)
{
    for (int i = 0; i < 2; i++)
        s += (char)(v >> (8 * i));
}
void put32(std::string &s, unsigned long long v)
{
    for (int i = 0; i < 4; i++)
        s += (char)(v >> (8 * i));
}
void put64(std::string &s, unsigned long long v)
{
    for (int i = 0; i < 8; i++)
        s += (char)(v >> (8 * i));
}
void set16(std::string &s, size_t at, unsigned long long v)
{
    for (int i = 0; i < 2; i++)
        s[at + i] = (char)(v >> (8 * i));
}
void set32(std::string &s, size_t at, unsigned long long v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)(v >> (8 * i));
}
void set64(std::string &s, size_t at, unsigned long long v)
{
    for (int i = 0; i < 8; i++)
        s[at + i] = (char)(v >> (8 * i));
}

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

zip_bytes build(const zip_form &f)
{
    zip_bytes z;
    std::string &d = z.data;
    std::vector<size_t> locals;
    for (const zip_entry &e : f.entries) {
        locals.push_back(d.size());
        put32(d, 0x04034b50);
        put16(d, e.zip64 ? 45 : 20);
        put16(d, 0);
        put16(d, 0);
        put32(d, 0x58a16000); // 2024-05-01 12:00
        put32(d, 0);
        put32(d, e.data);
        put32(d, e.zip64 ? 0xffffffff : e.size);
        put16(d, strlen(e.name));
        put16(d, e.zip64 ? 20 : 0);
        d += e.name;
        if (e.zip64) {
            put16(d, 1);
            put16(d, 16);
            put64(d, e.size);
            put64(d, e.data);
        }
        d += std::string(e.data, 'x');
    }
    z.dir = z.first_header = d.size();
    for (size_t i = 0; i < f.entries.size(); i++) {
        const zip_entry &e = f.entries[i];
        put32(d, 0x02014b50);
        put16(d, 0x031e);
        put16(d, e.zip64 ? 45 : 20);
        put16(d, 0);
        put16(d, 0);
        put32(d, 0x58a16000);
        put32(d, 0);
        put32(d, e.data);
        put32(d, e.zip64 ? 0xffffffff : e.size);
        put16(d, strlen(e.name));
        put16(d, e.zip64 ? 9 + 12 : 0);
        put16(d, e.comment);
        put16(d, 0);
        put16(d, 0);
        put32(d, 0);
        put32(d, locals[i]);
        d += e.name;
        if (e.zip64) {
            // A time block first, as most writers add: the reader must walk past it.
            put16(d, 0x5455);
            put16(d, 5);
            d += std::string("\x01\0\0\0\0", 5);
            put16(d, 1);
            put16(d, 8);
            put64(d, e.size);
        }
        d += std::string(e.comment, 'c');
    }
    unsigned long long n = f.entries.size(), size = d.size() - z.dir, offset = z.dir;
    if (f.zip64_end) {
        z.end64 = d.size();
        put32(d, 0x06064b50);
        put64(d, 44);
        put16(d, 0x031e);
        put16(d, 45);
        put32(d, 0);
        put32(d, 0);
        put64(d, n);
        put64(d, n);
        put64(d, size);
        put64(d, offset);
        z.locator = d.size();
        put32(d, 0x07064b50);
        put32(d, 0);
        put64(d, z.end64);
        put32(d, 1);
    }
    bool marks = f.zip64_end == zip64_marks;
    z.end = d.size();
    put32(d, 0x06054b50);
    put16(d, 0);
    put16(d, 0);
    put16(d, marks ? 0xffff : n);
    put16(d, marks ? 0xffff : n);
    put32(d, marks ? 0xffffffff : size);
    put32(d, marks ? 0xffffffff : offset);
    put16(d, f.comment.size());
    d += f.comment;
    return z;
}

// What a case must give: read, or refused by the step that can tell.
enum { find_refuses = 0, accepted = 1, sum_refuses = 2 };

// Reads an archive in memory as archive_unpacked reads a file: its tail,
// then the directory the tail names. 1 when both steps took it, else 0, with
// the step that refused it in *refused (find_refuses or sum_refuses).
int read_zip(const std::string &data, zip_extent *out, int *refused = nullptr)
{
    size_t tail_len = data.size() < k_zip_tail_bytes ? data.size() : k_zip_tail_bytes;
    zip_directory dir;
    memset(out, 0, sizeof *out);
    if (!zip_find_directory((const unsigned char *)data.data() + data.size() - tail_len, tail_len, data.size(), &dir)) {
        EXPECT_EQ(0u, dir.offset + dir.size + dir.entries) << "a refused tail leaves its record zeroed";
        if (refused)
            *refused = find_refuses;
        return 0;
    }
    EXPECT_LE(dir.offset + dir.size, data.size());
    if (dir.offset + dir.size > data.size())
        return 0;
    // What a refused directory leaves must be zeroed by the reader.
    memset(out, 0xa5, sizeof *out);
    int ok = zip_sum_directory((const unsigned char *)data.data() + dir.offset, (size_t)dir.size, dir.entries, out);
    if (!ok && refused)
        *refused = sum_refuses;
    return ok;
}

// A tiny archive as Python's zipfile writes it (the test releases' parts):
// "part/" (a folder), "part/a.txt" ("hello\n", ZIP_STORED) and "part/b.bin"
// ("velmorin " 100 times, ZIP_DEFLATED).
const unsigned char python_zip[] = {
    0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0xa1, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x70, 0x61, 0x72, 0x74, 0x2f, 0x50, 0x4b, 0x03,
    0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0xa1, 0x58, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00,
    0x06, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x70, 0x61, 0x72, 0x74, 0x2f, 0x61, 0x2e, 0x74, 0x78, 0x74, 0x68,
    0x65, 0x6c, 0x6c, 0x6f, 0x0a, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x60, 0xa1, 0x58,
    0x61, 0x9c, 0x94, 0x30, 0x14, 0x00, 0x00, 0x00, 0x84, 0x03, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x70, 0x61, 0x72,
    0x74, 0x2f, 0x62, 0x2e, 0x62, 0x69, 0x6e, 0x2b, 0x4b, 0xcd, 0xc9, 0xcd, 0x2f, 0xca, 0xcc, 0x53, 0x28, 0x1b, 0x65,
    0x8c, 0x32, 0x46, 0x19, 0x03, 0xc1, 0x00, 0x00, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x60, 0xa1, 0x58, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70, 0x61, 0x72,
    0x74, 0x2f, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0xa1, 0x58, 0x20,
    0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x23, 0x00, 0x00, 0x00, 0x70, 0x61, 0x72, 0x74, 0x2f, 0x61, 0x2e, 0x74, 0x78,
    0x74, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x60, 0xa1, 0x58, 0x61, 0x9c,
    0x94, 0x30, 0x14, 0x00, 0x00, 0x00, 0x84, 0x03, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x80, 0x01, 0x51, 0x00, 0x00, 0x00, 0x70, 0x61, 0x72, 0x74, 0x2f, 0x62, 0x2e, 0x62, 0x69, 0x6e,
    0x50, 0x4b, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0xa3, 0x00, 0x00, 0x00, 0x8d, 0x00, 0x00,
    0x00, 0x00, 0x00,
};

// The same files packed by velmorin-release pack (libarchive, as every
// release's parts are): "Builder/", "Builder/a.txt", "Builder/sub/" and
// "Builder/sub/b.bin", each with its time extra block.
const unsigned char libarchive_zip[] = {
    0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x14, 0x00, 0x42, 0x75, 0x69, 0x6c, 0x64, 0x65, 0x72, 0x2f,
    0x55, 0x54, 0x01, 0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
    0x00, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x14, 0x00, 0x42, 0x75, 0x69, 0x6c, 0x64, 0x65, 0x72,
    0x2f, 0x61, 0x2e, 0x74, 0x78, 0x74, 0x55, 0x54, 0x01, 0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x50, 0x4b, 0x07, 0x08,
    0x20, 0x30, 0x3a, 0x36, 0x08, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0c, 0x00, 0x14, 0x00, 0x42, 0x75, 0x69, 0x6c, 0x64, 0x65, 0x72, 0x2f, 0x73, 0x75, 0x62, 0x2f, 0x55, 0x54, 0x01,
    0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x50, 0x4b,
    0x03, 0x04, 0x14, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x84, 0x03, 0x00, 0x00, 0x11, 0x00, 0x14, 0x00, 0x42, 0x75, 0x69, 0x6c, 0x64, 0x65, 0x72, 0x2f, 0x73, 0x75,
    0x62, 0x2f, 0x62, 0x2e, 0x62, 0x69, 0x6e, 0x55, 0x54, 0x01, 0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00,
    0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x2b, 0x4b, 0xcd, 0xc9, 0xcd, 0x2f, 0xca, 0xcc, 0x53, 0x28, 0x1b,
    0x65, 0x8c, 0x32, 0x46, 0x19, 0x03, 0xc1, 0x00, 0x00, 0x50, 0x4b, 0x07, 0x08, 0x61, 0x9c, 0x94, 0x30, 0x14, 0x00,
    0x00, 0x00, 0x84, 0x03, 0x00, 0x00, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x14, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xed, 0x41, 0x00, 0x00, 0x00, 0x00, 0x42, 0x75, 0x69, 0x6c, 0x64,
    0x65, 0x72, 0x2f, 0x55, 0x54, 0x01, 0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00, 0x00, 0x21,
    0x00, 0x20, 0x30, 0x3a, 0x36, 0x08, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x14, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa4, 0x81, 0x3a, 0x00, 0x00, 0x00, 0x42, 0x75, 0x69, 0x6c, 0x64, 0x65, 0x72,
    0x2f, 0x61, 0x2e, 0x74, 0x78, 0x74, 0x55, 0x54, 0x01, 0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00, 0x00,
    0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xed, 0x41, 0x91, 0x00, 0x00, 0x00, 0x42, 0x75, 0x69, 0x6c,
    0x64, 0x65, 0x72, 0x2f, 0x73, 0x75, 0x62, 0x2f, 0x55, 0x54, 0x01, 0x00, 0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04,
    0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x01, 0x02, 0x14, 0x03, 0x14, 0x00, 0x08, 0x00,
    0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x61, 0x9c, 0x94, 0x30, 0x14, 0x00, 0x00, 0x00, 0x84, 0x03, 0x00, 0x00, 0x11,
    0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa4, 0x81, 0xcf, 0x00, 0x00, 0x00, 0x42, 0x75,
    0x69, 0x6c, 0x64, 0x65, 0x72, 0x2f, 0x73, 0x75, 0x62, 0x2f, 0x62, 0x2e, 0x62, 0x69, 0x6e, 0x55, 0x54, 0x01, 0x00,
    0x00, 0x75, 0x78, 0x0b, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x50, 0x4b, 0x05,
    0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x3a, 0x01, 0x00, 0x00, 0x36, 0x01, 0x00, 0x00, 0x00, 0x00,
};

const unsigned long long GiB = 1ull << 30;
const zip_form plain = {{{"a.txt", 6, 0, 0, 6}, {"b.bin", 900, 0, 0, 20}}, "", no_zip64_end};
const zip_form zip64 = {{{"a.txt", 6, 0, 0, 6}, {"big.bin", 5 * GiB, 1, 0, 20}}, "", zip64_marks};

// Where an archive's figures stand.
const size_t end_entries = 10, end_size = 12, end_offset = 16, end_comment = 20;
const size_t end64_entries = 32, end64_size = 40, end64_offset = 48;
const size_t header_size = 24, header_name = 28, header_extra = 30, header_comment = 32;

struct zip_case {
    const char *name;
    zip_form form;
    void (*garble)(zip_bytes &z); // null: as written
    int ok;                       // accepted, find_refuses or sum_refuses
    unsigned long long bytes, entries, files;
};

const zip_case cases[] = {
    {"a plain archive", plain, nullptr, accepted, 906, 2, 2},
    {"an archive with a comment", {plain.entries, "release 1.0 of the Builder"}, nullptr, accepted, 906, 2, 2},
    {"a comment of 65,535 bytes, the longest", {plain.entries, std::string(65535, 'k')}, nullptr, accepted, 906, 2, 2},
    // The backwards search meets the comment's record first: its own comment
    // does not reach the end, so the search goes on to the true one.
    {"a comment that holds an end record",
     {plain.entries, std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\x09\0", 2) + "tail"},
     nullptr,
     accepted,
     906,
     2,
     2},
    {"an empty archive", {{}, ""}, nullptr, accepted, 0, 0, 0},
    {"folder entries",
     {{{"part/", 0}, {"part/a.txt", 6, 0, 0, 6}, {"part/sub/", 0}, {"part/sub/b.bin", 900, 0, 0, 20}}, ""},
     nullptr,
     accepted,
     906,
     4,
     2},
    {"entry comments", {{{"a.txt", 6, 0, 300, 6}, {"b.bin", 900, 0, 65535, 20}}, ""}, nullptr, accepted, 906, 2, 2},
    // Longer than the tail the reader takes from the end of the file.
    {"an archive larger than the tail",
     {{{"a.txt", 6, 0, 0, 6}, {"big.bin", 300000, 0, 0, 200000}}, "c"},
     nullptr,
     1,
     300006,
     2,
     2},
    {"Zip64 sizes in the extra field", {zip64.entries, ""}, nullptr, accepted, 5 * GiB + 6, 2, 2},
    {"a Zip64 end record", zip64, nullptr, accepted, 5 * GiB + 6, 2, 2},
    {"a Zip64 end record with a comment", {zip64.entries, "zip64", zip64_marks}, nullptr, accepted, 5 * GiB + 6, 2, 2},
    // Writers mark only the figures that overflow.
    {"a Zip64 end record, the end record's figures as they are",
     {zip64.entries, "", zip64_values},
     nullptr,
     1,
     5 * GiB + 6,
     2,
     2},
    {"an empty archive with Zip64 records", {{}, "", zip64_marks}, nullptr, accepted, 0, 0, 0},
    {"sizes summing to 2^64 - 1",
     {{{"a", 1ull << 63, 1}, {"b", (1ull << 63) - 1, 1}}, "", zip64_marks},
     nullptr,
     1,
     ~0ull,
     2,
     2},

    {"the last byte cut off", plain, [](zip_bytes &z) { z.data.pop_back(); }, find_refuses},
    {"the end record cut off", plain, [](zip_bytes &z) { z.data.resize(z.end); }, find_refuses},
    {"only the first half", plain, [](zip_bytes &z) { z.data.resize(z.data.size() / 2); }, find_refuses},
    {"the comment cut short", {plain.entries, "release"}, [](zip_bytes &z) { z.data.pop_back(); }, find_refuses},
    {"a comment length past the end",
     {plain.entries, "release"},
     [](zip_bytes &z) { set16(z.data, z.end + end_comment, 8); },
     find_refuses},
    {"a byte after the comment", {plain.entries, "release"}, [](zip_bytes &z) { z.data += 'x'; }, find_refuses},
    {"a wrong end record signature", plain, [](zip_bytes &z) { z.data[z.end + 3] = 7; }, find_refuses},
    {"on disk 1", plain, [](zip_bytes &z) { set16(z.data, z.end + 4, 1); }, find_refuses},
    {"the directory on disk 1", plain, [](zip_bytes &z) { set16(z.data, z.end + 6, 1); }, find_refuses},
    {"entries on this disk not the archive's", plain, [](zip_bytes &z) { set16(z.data, z.end + 8, 1); }, find_refuses},
    {"one entry more than the directory holds", plain,
     [](zip_bytes &z) {
         set16(z.data, z.end + 8, 3);
         set16(z.data, z.end + end_entries, 3);
     },
     find_refuses},
    {"one entry fewer than the directory holds", plain,
     [](zip_bytes &z) {
         set16(z.data, z.end + 8, 1);
         set16(z.data, z.end + end_entries, 1);
     },
     sum_refuses},
    {"entries without a directory", plain,
     [](zip_bytes &z) {
         set32(z.data, z.end + end_size, 0);
         set32(z.data, z.end + end_offset, z.end);
     },
     find_refuses},
    {"a directory without entries", plain,
     [](zip_bytes &z) {
         set16(z.data, z.end + 8, 0);
         set16(z.data, z.end + end_entries, 0);
     },
     find_refuses},
    {"the directory's offset one byte late", plain, [](zip_bytes &z) { set32(z.data, z.end + end_offset, z.dir + 1); },
     find_refuses},
    {"the directory's offset one byte early", plain, [](zip_bytes &z) { set32(z.data, z.end + end_offset, z.dir - 1); },
     find_refuses},
    {"a directory that runs into the end record", plain,
     [](zip_bytes &z) { set32(z.data, z.end + end_size, z.end - z.dir + 1); }, find_refuses},
    {"a directory past the end of the file", plain, [](zip_bytes &z) { set32(z.data, z.end + end_offset, 0xfffffff0); },
     find_refuses},
    {"a directory that ends before the end record, a header after it", plain,
     [](zip_bytes &z) {
         set16(z.data, z.end + 8, 1);
         set16(z.data, z.end + end_entries, 1);
         set32(z.data, z.end + end_size, 46 + 5);
     },
     find_refuses},
    {"a wrong header signature", plain, [](zip_bytes &z) { z.data[z.first_header] = 'Q'; }, sum_refuses},
    {"a name that runs out of the directory", plain,
     [](zip_bytes &z) { set16(z.data, z.first_header + 46 + 5 + header_name, 6); }, sum_refuses},
    {"a name that runs into the next header", plain,
     [](zip_bytes &z) { set16(z.data, z.first_header + header_name, 6); }, sum_refuses},
    {"an extra field that runs out of the directory", plain,
     [](zip_bytes &z) { set16(z.data, z.first_header + 46 + 5 + header_extra, 1); }, sum_refuses},
    // The comment's 4 bytes taken as the extra field: a block of 0x6363 bytes.
    {"an extra block that runs past its extra field, no Zip64",
     {{{"a.txt", 6, 0, 4, 6}, {"b.bin", 900, 0, 0, 20}}},
     [](zip_bytes &z) {
         set16(z.data, z.first_header + header_extra, 4);
         set16(z.data, z.first_header + header_comment, 0);
     },
     sum_refuses},
    {"a full size without a Zip64 block", plain,
     [](zip_bytes &z) { set32(z.data, z.first_header + header_size, 0xffffffff); }, sum_refuses},
    // The big entry is the second: its header follows the first's 46 + 5.
    {"a Zip64 block of 4 bytes", zip64, [](zip_bytes &z) { set16(z.data, z.first_header + 51 + 46 + 7 + 9 + 2, 4); },
     sum_refuses},
    {"a Zip64 block that runs past its extra field", zip64,
     [](zip_bytes &z) { set16(z.data, z.first_header + 51 + 46 + 7 + 9 + 2, 9); }, sum_refuses},
    {"an extra block that runs past its extra field", zip64,
     [](zip_bytes &z) { set16(z.data, z.first_header + 51 + 46 + 7 + 2, 6); }, sum_refuses},
    {"sizes summing to 2^64", {{{"a", 1ull << 63, 1}, {"b", 1ull << 63, 1}}, "", zip64_marks}, nullptr, sum_refuses},
    {"a wrong Zip64 end record signature", zip64, [](zip_bytes &z) { z.data[z.end64 + 2] = 7; }, find_refuses},
    {"a wrong locator signature", zip64, [](zip_bytes &z) { z.data[z.locator + 2] = 7; }, find_refuses},
    {"a locator that points 1 byte early", zip64, [](zip_bytes &z) { set64(z.data, z.locator + 8, z.end64 - 1); },
     find_refuses},
    {"a locator that points past the file", zip64, [](zip_bytes &z) { set64(z.data, z.locator + 8, ~0ull - 8); },
     find_refuses},
    {"a locator on disk 1", zip64, [](zip_bytes &z) { set32(z.data, z.locator + 4, 1); }, find_refuses},
    {"a locator of 2 disks", zip64, [](zip_bytes &z) { set32(z.data, z.locator + 16, 2); }, find_refuses},
    {"a Zip64 end record that says it is longer", zip64, [](zip_bytes &z) { set64(z.data, z.end64 + 4, 45); },
     find_refuses},
    {"a Zip64 end record on disk 1", zip64, [](zip_bytes &z) { set32(z.data, z.end64 + 16, 1); }, find_refuses},
    {"a Zip64 entry count that disagrees", zip64, [](zip_bytes &z) { set64(z.data, z.end64 + end64_entries, 3); },
     find_refuses},
    {"Zip64 entries on this disk not the archive's", zip64,
     [](zip_bytes &z) { set64(z.data, z.end64 + end64_entries - 8, 1); }, find_refuses},
    {"a Zip64 directory size that disagrees", zip64,
     [](zip_bytes &z) { set64(z.data, z.end64 + end64_size, z.end64 - z.dir - 1); }, find_refuses},
    {"a Zip64 directory offset that disagrees", zip64,
     [](zip_bytes &z) { set64(z.data, z.end64 + end64_offset, z.dir + 1); }, find_refuses},
    {"an end record's figure that is neither Zip64's nor full",
     {zip64.entries, "", zip64_values},
     [](zip_bytes &z) { set16(z.data, z.end + end_entries, 1); },
     find_refuses},
    {"a directory that ends at the end record, not at the Zip64 records",
     {zip64.entries, "", zip64_values},
     [](zip_bytes &z) {
         set32(z.data, z.end + end_size, z.end - z.dir);
         set64(z.data, z.end64 + end64_size, z.end - z.dir);
     },
     find_refuses},
};

void expect_extent(const zip_case &c, int how, const zip_extent &got)
{
    EXPECT_EQ(c.ok, how) << c.name;
    EXPECT_EQ(c.bytes, got.bytes) << c.name;
    EXPECT_EQ(c.entries, got.entries) << c.name;
    EXPECT_EQ(c.files, got.files) << c.name;
}

} // namespace

TEST(zip_text, archives_read_or_refused)
{
    for (const zip_case &c : cases) {
        zip_bytes z = build(c.form);
        if (c.garble)
            c.garble(z);
        zip_extent got;
        int refused = -1;
        int ok = read_zip(z.data, &got, &refused);
        expect_extent(c, ok ? accepted : refused, got);
    }
}

TEST(zip_text, archives_python_and_libarchive_wrote)
{
    zip_extent got;
    EXPECT_EQ(1, read_zip(std::string((const char *)python_zip, sizeof python_zip), &got));
    EXPECT_EQ(906u, got.bytes);
    EXPECT_EQ(3u, got.entries);
    EXPECT_EQ(2u, got.files);
    EXPECT_EQ(1, read_zip(std::string((const char *)libarchive_zip, sizeof libarchive_zip), &got));
    EXPECT_EQ(906u, got.bytes);
    EXPECT_EQ(4u, got.entries);
    EXPECT_EQ(2u, got.files);
}

// The end record names exactly 65,535 entries: Python's zipfile writes that
// many without Zip64 records, and the figure is then no mark.
TEST(zip_text, 65535_entries_without_zip64_records)
{
    zip_form f;
    f.entries.assign(65535, zip_entry{"f", 3, 0, 0, 3});
    zip_extent got;
    EXPECT_EQ(1, read_zip(build(f).data, &got));
    EXPECT_EQ(3u * 65535, got.bytes);
    EXPECT_EQ(65535u, got.entries);
    EXPECT_EQ(65535u, got.files);
}

// The tail the caller read decides what can be seen: a Zip64 end record
// that starts before it is refused, and so is an end record too close to
// the tail's start to show whether a locator stands before it.
TEST(zip_text, records_outside_the_tail)
{
    zip_bytes z = build(zip64);
    const unsigned char *data = (const unsigned char *)z.data.data();
    size_t size = z.data.size();
    zip_directory dir;
    ASSERT_EQ(1, zip_find_directory(data + z.end64, size - z.end64, size, &dir));
    EXPECT_EQ(z.dir, dir.offset);
    EXPECT_EQ(z.end64 - z.dir, dir.size);
    EXPECT_EQ(2u, dir.entries);
    EXPECT_EQ(0, zip_find_directory(data + z.end64 + 1, size - z.end64 - 1, size, &dir));
    EXPECT_EQ(0u, dir.offset + dir.size + dir.entries);

    zip_bytes p = build(plain);
    data = (const unsigned char *)p.data.data();
    size = p.data.size();
    EXPECT_EQ(1, zip_find_directory(data + p.end - 20, size - p.end + 20, size, &dir));
    EXPECT_EQ(p.dir, dir.offset);
    EXPECT_EQ(0, zip_find_directory(data + p.end - 19, size - p.end + 19, size, &dir));
    EXPECT_EQ(0, zip_find_directory(data + p.end, size - p.end, size, &dir));
    EXPECT_EQ(0, zip_find_directory(data, size, size - 1, &dir)) << "a tail longer than the file";
    // An empty archive is its end record alone: that tail is the whole file.
    zip_bytes e = build({});
    ASSERT_EQ(22u, e.data.size());
    EXPECT_EQ(1, zip_find_directory((const unsigned char *)e.data.data(), 22, 22, &dir));
    EXPECT_EQ(0u, dir.offset + dir.size + dir.entries);
}

TEST(zip_text, archive_unpacked_reads_a_file)
{
    std::wstring dir = temp_folder(L"zip_size");
    std::wstring python = dir + L"\\python.zip", garbled = dir + L"\\garbled.zip", big = dir + L"\\big.zip";
    write_bytes(python, std::string((const char *)python_zip, sizeof python_zip));
    std::string cut((const char *)python_zip, sizeof python_zip - 1);
    write_bytes(garbled, cut);
    zip_extent got;
    EXPECT_EQ(1, archive_unpacked(python.c_str(), &got));
    EXPECT_EQ(906u, got.bytes);
    EXPECT_EQ(3u, got.entries);
    EXPECT_EQ(2u, got.files);
    EXPECT_EQ(0, archive_unpacked(garbled.c_str(), &got));
    EXPECT_EQ(0u, got.bytes + got.entries + got.files);
    EXPECT_EQ(0, archive_unpacked((dir + L"\\missing.zip").c_str(), &got));
    EXPECT_EQ(0, archive_unpacked(dir.c_str(), &got)) << "a folder";
    // Opened for reading only beside a writer: no writer may change it meanwhile.
    {
        HANDLE w = CreateFileW(python.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                               0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, w);
        EXPECT_EQ(0, archive_unpacked(python.c_str(), &got));
        CloseHandle(w);
    }
    // A directory of 64 MiB is read, one of a byte more is not: 1023 headers
    // with the longest comment and one that makes up the rest.
    for (unsigned long long over : {0, 1}) {
        zip_form f;
        unsigned long long header = 46 + 1 + 65535, rest = k_zip_directory_max_bytes - 1023 * header;
        f.entries.assign(1023, zip_entry{"f", 7, 0, 65535, 0});
        f.entries.push_back(zip_entry{"g", 9, 0, (unsigned)(rest - 47 + over), 0});
        zip_bytes z = build(f);
        ASSERT_EQ(k_zip_directory_max_bytes + over, z.end - z.dir);
        write_bytes(big, z.data);
        EXPECT_EQ(over ? 0 : 1, archive_unpacked(big.c_str(), &got)) << over;
        EXPECT_EQ(over ? 0 : 7 * 1023 + 9, got.bytes) << over;
        EXPECT_EQ(over ? 0 : 1024u, got.entries) << over;
        // The same bytes in memory read alike: only the cap refuses them.
        EXPECT_EQ(1, read_zip(z.data, &got)) << over;
    }
    remove_tree(dir);
}
