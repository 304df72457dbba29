// The reader of a part archive's zip central directory (text/zip_text.h).
#include <string.h>
#include "text/zip_text.h"

// Zip's records are little-endian whatever the machine.
static unsigned read16(const unsigned char *p)
{
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

static unsigned long read32(const unsigned char *p)
{
    return (unsigned long)read16(p) | (unsigned long)read16(p + 2) << 16;
}

static unsigned long long read64(const unsigned char *p)
{
    return (unsigned long long)read32(p) | (unsigned long long)read32(p + 4) << 32;
}

static const unsigned long k_end_sig = 0x06054b50;
static const unsigned long k_locator_sig = 0x07064b50;
static const unsigned long k_end64_sig = 0x06064b50;
static const unsigned long k_header_sig = 0x02014b50;
static const size_t k_end_bytes = 22;
static const size_t k_locator_bytes = 20;
static const size_t k_end64_bytes = 56;
static const size_t k_header_bytes = 46;
static const unsigned k_zip64_extra_id = 0x0001;

// The end record whose comment ends exactly at the end of the tail: its
// place in the tail, or -1. The comment is at most 65,535 bytes, so the
// search looks at that many places at most.
static long long find_end_record(const unsigned char *tail, size_t tail_len)
{
    if (tail_len < k_end_bytes)
        return -1;
    size_t last = tail_len - k_end_bytes;
    size_t first = last > 0xffff ? last - 0xffff : 0;
    for (size_t at = last + 1; at-- > first;)
        if (read32(tail + at) == k_end_sig && read16(tail + at + 20) == last - at)
            return (long long)at;
    return -1;
}

// A 32-bit figure of the end record agrees with the Zip64 record's when it
// is the same or the mark of one that did not fit.
static int agrees(unsigned long long small, unsigned long long mark, unsigned long long wide)
{
    return small == mark || small == wide;
}

int zip_find_directory(const unsigned char *tail, size_t tail_len, unsigned long long file_size, zip_directory *out)
{
    memset(out, 0, sizeof *out);
    if (tail_len > file_size)
        return 0;
    long long found = find_end_record(tail, tail_len);
    if (found < 0)
        return 0;
    size_t at = (size_t)found;
    // The tail's first byte in the file.
    unsigned long long base = file_size - tail_len;
    const unsigned char *end = tail + at;
    unsigned long long disk = read16(end + 4), cd_disk = read16(end + 6);
    unsigned long long disk_entries = read16(end + 8), entries = read16(end + 10);
    unsigned long long size = read32(end + 12), offset = read32(end + 16);
    // Where the records after the directory begin, in the file.
    unsigned long long records = base + at;

    if (at < k_locator_bytes && tail_len < file_size)
        return 0; // a locator may stand before the tail: it cannot be told
    if (at >= k_locator_bytes && read32(tail + at - k_locator_bytes) == k_locator_sig) {
        const unsigned char *loc = tail + at - k_locator_bytes;
        unsigned long long loc_at = base + at - k_locator_bytes;
        unsigned long long end64_at = read64(loc + 8);
        if (read32(loc + 4) != 0 || read32(loc + 16) > 1)
            return 0;
        if (end64_at < base || end64_at > loc_at || loc_at - end64_at < k_end64_bytes)
            return 0;
        const unsigned char *e64 = tail + (size_t)(end64_at - base);
        // The record's size counts the bytes after its first 12.
        if (read32(e64) != k_end64_sig || read64(e64 + 4) != loc_at - end64_at - 12)
            return 0;
        unsigned long long disk64 = read32(e64 + 16), cd_disk64 = read32(e64 + 20);
        unsigned long long disk_entries64 = read64(e64 + 24), entries64 = read64(e64 + 32);
        unsigned long long size64 = read64(e64 + 40), offset64 = read64(e64 + 48);
        if (!agrees(disk, 0xffff, disk64) || !agrees(cd_disk, 0xffff, cd_disk64) ||
            !agrees(disk_entries, 0xffff, disk_entries64) || !agrees(entries, 0xffff, entries64) ||
            !agrees(size, 0xffffffff, size64) || !agrees(offset, 0xffffffff, offset64))
            return 0;
        disk = disk64;
        cd_disk = cd_disk64;
        disk_entries = disk_entries64;
        entries = entries64;
        size = size64;
        offset = offset64;
        records = end64_at;
    }
    if (disk != 0 || cd_disk != 0 || disk_entries != entries)
        return 0;
    if (offset > records || records - offset != size)
        return 0;
    if (entries > size / k_header_bytes || (entries == 0) != (size == 0))
        return 0;
    out->offset = offset;
    out->size = size;
    out->entries = entries;
    return 1;
}

// The Zip64 extra block's first 8 bytes, the uncompressed size when the
// header's own field is full: 1 with *size, 0 when the extra field is not
// whole blocks or holds no such block.
static int zip64_size(const unsigned char *extra, size_t len, unsigned long long *size)
{
    int found = 0;
    size_t at = 0;
    while (len - at >= 4) {
        unsigned id = read16(extra + at), n = read16(extra + at + 2);
        if (n > len - at - 4)
            return 0;
        if (id == k_zip64_extra_id && !found) {
            if (n < 8)
                return 0;
            *size = read64(extra + at + 4);
            found = 1;
        }
        at += 4 + n;
    }
    return found;
}

// Checks the extra field's blocks the same way when no size is read from it.
static int extra_whole(const unsigned char *extra, size_t len)
{
    size_t at = 0;
    while (len - at >= 4) {
        size_t n = read16(extra + at + 2);
        if (n > len - at - 4)
            return 0;
        at += 4 + n;
    }
    return 1;
}

int zip_sum_directory(const unsigned char *dir, size_t len, unsigned long long entries, zip_extent *out)
{
    memset(out, 0, sizeof *out);
    zip_extent sum = {0, 0, 0};
    size_t at = 0;
    // Every header takes 46 bytes at least, so this ends within len / 46
    // rounds whatever entries says.
    while (sum.entries < entries) {
        if (len - at < k_header_bytes)
            return 0;
        const unsigned char *h = dir + at;
        size_t name_len = read16(h + 28), extra_len = read16(h + 30), comment_len = read16(h + 32);
        if (read32(h) != k_header_sig || len - at - k_header_bytes < name_len + extra_len + comment_len)
            return 0;
        const unsigned char *name = h + k_header_bytes, *extra = name + name_len;
        unsigned long long size = read32(h + 24);
        if (size == 0xffffffff ? !zip64_size(extra, extra_len, &size) : !extra_whole(extra, extra_len))
            return 0;
        if (size > ~0ull - sum.bytes)
            return 0;
        sum.bytes += size;
        sum.entries++;
        sum.files += !(name_len > 0 && name[name_len - 1] == '/');
        at += k_header_bytes + name_len + extra_len + comment_len;
    }
    if (at != len)
        return 0;
    *out = sum;
    return 1;
}
