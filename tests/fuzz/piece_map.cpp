// The map of a part's pieces, which the setup fetches from the release
// server: its reader must never crash, and a map it accepts is exactly what
// the writer forms for what it read. The same bytes, taken as an archive,
// must be cut the same way however they are fed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>
#include "text/piece_map.h"

static void must(int ok)
{
    if (!ok)
        __builtin_trap();
}

static int collect(void *ctx, const map_piece *p)
{
    static_cast<std::vector<map_piece> *>(ctx)->push_back(*p);
    return 1;
}

static void check_map(const char *text, size_t size)
{
    piece_map_head head;
    std::vector<map_piece> pieces;
    if (!piece_map_read(text, size, &head, collect, &pieces)) {
        must(pieces.empty() && head.size == 0 && head.pieces == 0);
        return;
    }
    must(pieces.size() == head.pieces && head.pieces <= k_map_max_pieces && size <= k_map_max_bytes);
    unsigned long long at = 0;
    char line[k_map_line_bytes];
    must(piece_map_head_form(&head, line, sizeof line) > 0);
    std::string again = line;
    for (const map_piece &p : pieces) {
        must(p.offset == at && p.length >= 1 && p.length <= k_piece_max_bytes && strlen(p.sha256) == 64);
        at += p.length;
        must(piece_map_piece_form(&p, line, sizeof line) > 0);
        again += line;
    }
    must(at == head.size);
    must(again.size() == size && memcmp(again.data(), text, size) == 0);
    // A range from any piece ends after it, within the map, and only at a
    // piece not held or the map's end; every piece it takes in that is not
    // held is one the range was for. Which pieces are held: the digits of
    // their checksums decide.
    std::vector<unsigned char> held(pieces.size());
    for (size_t i = 0; i < pieces.size(); i++)
        held[i] = pieces[i].sha256[0] < '8';
    for (unsigned i = 0; i < pieces.size(); i++) {
        unsigned after = piece_range_after(pieces.data(), held.data(), (unsigned)pieces.size(), i, 131072);
        must(after > i && after <= pieces.size());
        must(after == i + 1 || !held[after - 1]);
    }
    piece_map_head counted;
    must(piece_map_read(again.data(), again.size(), &counted, nullptr, nullptr) == 1 && counted.pieces == head.pieces &&
         counted.size == head.size && strcmp(counted.sha256, head.sha256) == 0);
}

struct seen {
    std::vector<std::pair<unsigned long long, unsigned>> pieces;
    std::string bytes;
};

static void on_bytes(void *ctx, const unsigned char *p, size_t n)
{
    static_cast<seen *>(ctx)->bytes.append((const char *)p, n);
}

static void on_piece(void *ctx, unsigned long long offset, unsigned length)
{
    seen *s = static_cast<seen *>(ctx);
    must(offset + length == s->bytes.size() && length >= 1 && length <= k_piece_max_bytes);
    s->pieces.push_back({offset, length});
}

// Cuts the bytes fed whole, and fed in chunks whose sizes the bytes choose.
static void check_cuts(const uint8_t *data, size_t size)
{
    seen whole, chunked;
    piece_cutter c;
    piece_sink sink = {&whole, on_bytes, on_piece};
    piece_cutter_start(&c, &sink);
    piece_cutter_feed(&c, data, size);
    piece_cutter_end(&c);
    sink.ctx = &chunked;
    piece_cutter_start(&c, &sink);
    for (size_t at = 0, k = 0; at < size; k++) {
        // Sizes 1 to 7, and an empty feed before some.
        size_t n = data[k % size] % 8;
        if (n == 0)
            piece_cutter_feed(&c, data + at, 0);
        n = n ? n : 1;
        n = n > size - at ? size - at : n;
        piece_cutter_feed(&c, data + at, n);
        at += n;
    }
    piece_cutter_end(&c);
    must(whole.pieces == chunked.pieces && whole.bytes.size() == size && chunked.bytes == whole.bytes &&
         memcmp(whole.bytes.data(), data, size) == 0);
    // A cut before every header signature.
    for (size_t i = 1; i + 4 <= size; i++)
        if (memcmp(data + i, "PK\x03\x04", 4) == 0 || memcmp(data + i, "PK\x01\x02", 4) == 0) {
            bool found = false;
            for (const auto &p : whole.pieces)
                found = found || p.first == i;
            must(found);
        }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_map((const char *)data, size);
    check_cuts(data, size);
    return 0;
}
