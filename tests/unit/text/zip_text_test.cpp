/*
 * Builds small zip archives in memory, damages some of them, and compares what the reader reports
 * with the expected unpacked bytes, entries and files. Reading has two stages: the directory is
 * found from the records at the end of the file, then its headers are walked and summed. A refused
 * row names the stage that must refuse, so each damage has to leave everything else consistent, or
 * another check would hide the one meant. Archives from other writers, a full 16-bit entry count
 * and tails cut at chosen bytes are tested apart from the table.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "text/zip_text.h"
#include "support/zips.h"

namespace
{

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

// The type has to be 64 bits wide: 5 * GiB is 5,368,709,120, past the 4,294,967,295 that a 32-bit
// size field can hold.
const unsigned long long GiB = 1ull << 30;
// The rows below lean on these exact entries. The sizes give 6 + 900 = 906 bytes, and each header
// is 46 fixed bytes plus a 5-letter name, so the directory is 102 bytes long and the second header
// starts 51 bytes in. Longer names would move the places the garble functions write to. It must
// also stay defined above cases, which copies it while the file's globals are initialized in
// order.
const zip_form plain = {{{"a.txt", 6, 0, 0, 6}, {"b.bin", 900, 0, 0, 20}}, "", no_zip64_end};
// Only the stated size of big.bin is large; a few packed bytes stand behind it, so the archive
// stays small. Its 7-letter name is the 7 in the offsets of the rows that damage its extra field.
const zip_form zip64 = {{{"a.txt", 6, 0, 0, 6}, {"big.bin", 5 * GiB, 1, 0, 20}}, "", zip64_marks};

// Where an archive's figures stand.
const size_t end_entries = 10, end_size = 12, end_offset = 16, end_comment = 20;
// The same figures in the Zip64 end record, each 8 bytes wide, so end64_entries - 8 is the count
// for this disk.
const size_t end64_entries = 32, end64_size = 40, end64_offset = 48;
// Offsets in a directory header, whose fixed part is 46 bytes. Name, extra field and comment
// follow in that order, so changing one length moves where the walk expects the next header.
const size_t header_size = 24, header_name = 28, header_extra = 30, header_comment = 32;

// One archive and its verdict. A refused row leaves out the last three figures, which makes them
// 0, and they are compared all the same: a refusal must not report a partial sum. garble gets the
// finished bytes together with the places of the records in them, so it can change one field
// without searching for it.
struct zip_case {
    const char *name;
    zip_form form;
    void (*garble)(zip_bytes &z); // null: as written
    int ok;                       // accepted, find_refuses or sum_refuses
    unsigned long long bytes, entries, files;
};

// Accepted archives come first, then the damaged ones, roughly in the order end record, directory
// headers, Zip64 records. A new refused row should break one rule only and keep paired fields in
// agreement.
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
         // Both counts change together, so they still agree. Three headers need at least 3 * 46 =
         // 138 bytes and the directory has 102, which shows without reading a header.
         set16(z.data, z.end + 8, 3);
         set16(z.data, z.end + end_entries, 3);
     },
     find_refuses},
    {"one entry fewer than the directory holds", plain,
     [](zip_bytes &z) {
         // One header fits easily into 102 bytes, so the end record looks right. Only the walk can
         // tell, when 51 bytes are left after the single header.
         set16(z.data, z.end + 8, 1);
         set16(z.data, z.end + end_entries, 1);
     },
     sum_refuses},
    {"entries without a directory", plain,
     [](zip_bytes &z) {
         // The offset moves to the end record along with the size of 0, so the directory still
         // ends where it should. What remains wrong is two entries in no bytes.
         set32(z.data, z.end + end_size, 0);
         set32(z.data, z.end + end_offset, z.end);
     },
     find_refuses},
    {"a directory without entries", plain,
     [](zip_bytes &z) {
         // The directory keeps its 102 bytes and its place while both counts say 0, so only size
         // and count contradict each other.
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
         // Count and size both describe the first header alone, 51 bytes, and agree with each
         // other. The fault is the gap: the directory now ends 51 bytes before the end record.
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
         // The 4 bytes move from the comment's length to the extra field's, so the header still
         // takes 46 + 5 + 4 = 55 bytes and the next one is found. The refusal must come from the
         // block inside the extra field.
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
         // Both records get the same size, so they do not disagree. The directory would now also
         // cover the Zip64 end record and its locator, 56 + 20 = 76 bytes that are no headers.
         set32(z.data, z.end + end_size, z.end - z.dir);
         set64(z.data, z.end64 + end64_size, z.end - z.dir);
     },
     find_refuses},
};

// Compares the verdict and all three figures, for refused archives too, and puts the row's name in
// each message since the rows share these lines.
void expect_extent(const zip_case &c, int how, const zip_extent &got)
{
    EXPECT_EQ(c.ok, how) << c.name;
    // The sum may fill all 64 bits: 2^63 + (2^63 - 1) is accepted as 2^64 - 1. One byte more would
    // wrap to 0, which is why that row expects a refusal.
    EXPECT_EQ(c.bytes, got.bytes) << c.name;
    EXPECT_EQ(c.entries, got.entries) << c.name;
    EXPECT_EQ(c.files, got.files) << c.name;
}

} // namespace

TEST(zip_text, archives_read_or_refused)
{
    for (const zip_case &c : cases) {
        // Each row gets freshly built bytes, so garble changes this copy and not the table.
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
    // The length is passed because the archive holds zero bytes, at which a string made from the
    // pointer alone would end.
    EXPECT_EQ(1, read_zip(std::string((const char *)python_zip, sizeof python_zip), &got));
    EXPECT_EQ(906u, got.bytes);
    EXPECT_EQ(3u, got.entries);
    EXPECT_EQ(2u, got.files);
    EXPECT_EQ(1, read_zip(std::string((const char *)libarchive_zip, sizeof libarchive_zip), &got));
    EXPECT_EQ(906u, got.bytes);
    // Folder entries count as entries but not as files: two folders here and one in the archive
    // above, with the same two files and 906 bytes in both.
    EXPECT_EQ(4u, got.entries);
    EXPECT_EQ(2u, got.files);
}

// The end record names exactly 65,535 entries: Python's zipfile writes that
// many without Zip64 records, and the figure is then no mark.
TEST(zip_text, 65535_entries_without_zip64_records)
{
    zip_form f;
    // 65,535 is 0xffff, the value that marks a 16-bit count as moved to the Zip64 records. With no
    // such records the reader has to take it literally. The entries share one name, and each still
    // counts.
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
    // The tail starts exactly at the Zip64 end record, the shortest one that shows it whole. The
    // directory lies before the tail, so its offset is checked as a place in the file, not in the
    // tail.
    ASSERT_EQ(1, zip_find_directory(data + z.end64, size - z.end64, size, &dir));
    EXPECT_EQ(z.dir, dir.offset);
    EXPECT_EQ(z.end64 - z.dir, dir.size);
    EXPECT_EQ(2u, dir.entries);
    // One byte less cuts off the start of the record's signature.
    EXPECT_EQ(0, zip_find_directory(data + z.end64 + 1, size - z.end64 - 1, size, &dir));
    // dir still held the figures of the accepted call, so a sum of 0 shows that a refusal clears
    // them.
    EXPECT_EQ(0u, dir.offset + dir.size + dir.entries);

    zip_bytes p = build(plain);
    data = (const unsigned char *)p.data.data();
    size = p.data.size();
    // A locator is 20 bytes long, so 20 bytes before the end record are just enough to see that
    // none stands there.
    EXPECT_EQ(1, zip_find_directory(data + p.end - 20, size - p.end + 20, size, &dir));
    EXPECT_EQ(p.dir, dir.offset);
    // With 19 bytes the question stays open, and the archive is refused although it has no
    // locator.
    EXPECT_EQ(0, zip_find_directory(data + p.end - 19, size - p.end + 19, size, &dir));
    EXPECT_EQ(0, zip_find_directory(data + p.end, size - p.end, size, &dir));
    EXPECT_EQ(0, zip_find_directory(data, size, size - 1, &dir)) << "a tail longer than the file";
    // An empty archive is its end record alone: that tail is the whole file.
    zip_bytes e = build({});
    // The calls below pass 22 as a literal, so a wrong size must stop the test here.
    ASSERT_EQ(22u, e.data.size());
    // The same 22 bytes of tail were refused for the plain archive above. Here the file is no
    // longer than the tail, so nothing can stand before the end record.
    EXPECT_EQ(1, zip_find_directory((const unsigned char *)e.data.data(), 22, 22, &dir));
    EXPECT_EQ(0u, dir.offset + dir.size + dir.entries);
}
