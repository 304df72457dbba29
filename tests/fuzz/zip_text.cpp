// A part archive's end records and central directory, read to tell what it
// unpacks to: the readers must never crash or read outside their buffers; a
// directory they accept lies inside the file and is made of exactly the
// headers it names, whose sizes add up to the sum. The same bytes also serve
// as the recipe of an archive written here, which must read back exactly.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include "text/zip_text.h"

static void must(int ok)
{
    if (!ok)
        __builtin_trap();
}

static unsigned get16(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}

static void put(std::string &s, unsigned long long v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += (char)(v >> (8 * i));
}

static int zeroed(const zip_extent &e)
{
    return e.bytes == 0 && e.entries == 0 && e.files == 0;
}

// The directory the tail names, summed, with every figure checked against
// the headers as the fuzzer itself cuts them.
static void check_file(const uint8_t *data, size_t size)
{
    size_t tail_len = size < k_zip_tail_bytes ? size : k_zip_tail_bytes;
    zip_directory dir;
    if (!zip_find_directory(data + size - tail_len, tail_len, size, &dir)) {
        must(dir.offset == 0 && dir.size == 0 && dir.entries == 0);
        return;
    }
    // Inside the file, before the end record, room for every header.
    must(dir.offset <= size && dir.size <= size - dir.offset && dir.offset + dir.size + 22 <= size);
    must(dir.entries <= dir.size / 46 && (dir.entries == 0) == (dir.size == 0));
    // The whole file as the tail finds the same directory.
    zip_directory again;
    must(zip_find_directory(data, size, size, &again) && again.offset == dir.offset && again.size == dir.size &&
         again.entries == dir.entries);

    const unsigned char *d = data + dir.offset;
    size_t len = (size_t)dir.size;
    zip_extent sum;
    if (!zip_sum_directory(d, len, dir.entries, &sum)) {
        must(zeroed(sum));
        return;
    }
    must(sum.entries == dir.entries && sum.files <= sum.entries);
    // Each header alone: its size is part of the sum, and together they make it.
    zip_extent each = {0, 0, 0};
    size_t at = 0;
    for (unsigned long long i = 0; i < dir.entries; i++) {
        must(len - at >= 46);
        size_t n = 46 + get16(d + at + 28) + get16(d + at + 30) + get16(d + at + 32);
        must(n <= len - at);
        zip_extent one;
        must(zip_sum_directory(d + at, n, 1, &one) && one.entries == 1 && one.bytes <= sum.bytes);
        each.bytes += one.bytes;
        each.files += one.files;
        at += n;
    }
    must(at == len && each.bytes == sum.bytes && each.files == sum.files);
    // One header more or fewer than the bytes hold is refused.
    must(!zip_sum_directory(d, len, dir.entries + 1, &sum) && zeroed(sum));
    if (dir.entries > 0)
        must(!zip_sum_directory(d, len, dir.entries - 1, &sum) && zeroed(sum));
}

// The input as a recipe: its first byte chooses the archive's comment and
// Zip64 records, each further 8 bytes an entry, up to 64 (its size, whether it goes in
// a Zip64 block, a folder's name, the lengths of its name and comment). The
// archive written must read back with exactly the recipe's figures.
static void check_recipe(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    unsigned mode = data[0] % 3, comment = data[0] / 3 * 3;
    std::string file, dir;
    unsigned long long entries = 0, files = 0, bytes = 0;
    int overflow = 0;
    for (size_t at = 1; at + 8 <= size && entries < 64; at += 8) {
        const uint8_t *r = data + at;
        unsigned long long usize = (unsigned long long)(r[0] | r[1] << 8 | r[2] << 16) << (r[3] % 48);
        int zip64 = (r[4] & 1) || usize >= 0xffffffff, folder = (r[4] & 2) != 0;
        std::string name = std::string(1 + r[5] % 40, 'n') + (folder ? "/" : "");
        unsigned entry_comment = r[6] % 32;
        put(file, 0x04034b50, 4);
        file += std::string(26, '\0') + name;
        put(dir, 0x02014b50, 4);
        dir += std::string(20, '\0');
        put(dir, zip64 ? 0xffffffff : usize, 4);
        put(dir, name.size(), 2);
        put(dir, zip64 ? 12 : 0, 2);
        put(dir, entry_comment, 2);
        put(dir, 0, 8);
        put(dir, 0, 4);
        dir += name;
        if (zip64) {
            put(dir, 1, 2);
            put(dir, 8, 2);
            put(dir, usize, 8);
        }
        dir += std::string(entry_comment, 'c');
        entries++;
        files += !folder;
        overflow |= usize > ~0ull - bytes;
        bytes += usize;
    }
    unsigned long long offset = file.size(), dir_size = dir.size();
    file += dir;
    if (mode) {
        unsigned long long end64 = file.size();
        put(file, 0x06064b50, 4);
        put(file, 44, 8);
        put(file, 45, 4);
        put(file, 0, 8);
        put(file, entries, 8);
        put(file, entries, 8);
        put(file, dir_size, 8);
        put(file, offset, 8);
        put(file, 0x07064b50, 4);
        put(file, 0, 4);
        put(file, end64, 8);
        put(file, 1, 4);
    }
    int marks = mode == 1;
    if (!mode && entries > 0xffff)
        return;
    put(file, 0x06054b50, 4);
    put(file, 0, 4);
    put(file, marks ? 0xffff : entries, 2);
    put(file, marks ? 0xffff : entries, 2);
    put(file, marks ? 0xffffffff : dir_size, 4);
    put(file, marks ? 0xffffffff : offset, 4);
    put(file, comment, 2);
    file += std::string(comment, 'k');

    const unsigned char *f = (const unsigned char *)file.data();
    size_t tail_len = file.size() < k_zip_tail_bytes ? file.size() : k_zip_tail_bytes;
    zip_directory found;
    must(zip_find_directory(f + file.size() - tail_len, tail_len, file.size(), &found));
    must(found.offset == offset && found.size == dir_size && found.entries == entries);
    zip_extent sum;
    int ok = zip_sum_directory(f + offset, (size_t)dir_size, entries, &sum);
    must(overflow ? !ok && zeroed(sum) : ok && sum.bytes == bytes && sum.entries == entries && sum.files == files);
    // Cut short by one byte, it is refused (the end record's comment no
    // longer reaches the end, and no other end record stands in it).
    must(!zip_find_directory(f + file.size() - tail_len, tail_len - 1, file.size() - 1, &found));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_file(data, size);
    check_recipe(data, size);
    return 0;
}
