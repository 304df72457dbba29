// A part archive's pieces and the map that names them, so that an update can
// take the pieces an older archive already holds and fetch only the rest.
// The release tool writes the maps and the setup reads them (they come from
// the release server: outside input), and both must cut an archive the very
// same way, so the cutting lives here once. No windows.h: this also builds
// natively, for the tool and for fuzzing. Pure functions of their arguments
// and of the state they are given: any thread; none ends the run.
#pragma once
#include <stddef.h>
#include "base/sizes.h"

// The cutting, in exact terms (the tool and every setup must agree on it to
// the byte; changing any of it needs a new map version):
// - Every piece is at least 1 byte. The cuts depend on the bytes alone, never
//   on how they are fed.
// - A cut falls just before every zip local file header signature
//   "PK\x03\x04" and every central directory header signature "PK\x01\x02"
//   (wherever those 4 bytes stand, also inside an entry's data), unless a
//   cut is there already (no empty pieces). So the pieces of one entry
//   depend on that entry's bytes only: a file added to or removed from an
//   archive moves no boundary of the other entries, only the central
//   directory's, which names every entry and their offsets.
// - Between those, a gear hash chooses cuts, as FastCDC does: after each cut
//   the hash starts at 0, and each byte b makes it (hash << 1) + gear[b]
//   (modulo 2^64; gear[] is k_piece_gear_seed's splitmix64 sequence). With n
//   the bytes of the piece so far, this byte included, the piece ends after
//   it when n reaches k_piece_max_bytes, or when n is at least
//   k_piece_min_bytes and hash & mask is 0, where mask is k_piece_mask_small
//   while n < k_piece_normal_bytes and k_piece_mask_large from there on.
//   Pieces thus come out about 64 KiB long, and 16 KiB to 256 KiB where no
//   signature cuts them shorter.
// - The last piece ends with the stream.
constexpr unsigned k_piece_min_bytes = 16384;
constexpr unsigned k_piece_normal_bytes = 65536;
constexpr unsigned k_piece_max_bytes = 262144;
// The top 18 bits of the hash before the normal size, the top 13 after it
// (the top bits carry the hash's longest memory, the last 64 bytes).
constexpr unsigned long long k_piece_mask_small = 0xffffc00000000000ull;
constexpr unsigned long long k_piece_mask_large = 0xfff8000000000000ull;
// gear[i] is the (i+1)th output of splitmix64 started at this state.
constexpr unsigned long long k_piece_gear_seed = 0x5665'6c6d'6f72'696eull; // "Velmorin"

// Where the cutter sends the stream back out, in order: bytes, and the end of
// each piece right after its last byte. bytes may be null when only the
// pieces' places matter; piece must not be null.
struct piece_sink {
    void *ctx;
    // The next n bytes of the current piece, as soon as they are certain to
    // belong to it: at most 3 bytes behind what was fed (a signature may
    // start in them), and all of them by the end. The pointer holds only
    // during the call.
    void (*bytes)(void *ctx, const unsigned char *p, size_t n);
    // The current piece is whole: it starts at offset in the stream and is
    // length bytes long (1 to k_piece_max_bytes); every one of its bytes has
    // gone to bytes() before this call.
    void (*piece)(void *ctx, unsigned long long offset, unsigned length);
};

// The cutter's state: plain data, no allocation, cheap to keep anywhere.
struct piece_cutter {
    piece_sink sink;
    unsigned long long offset; // where the current piece starts
    unsigned long long gear;   // the hash over the current piece so far
    unsigned length;           // bytes of the current piece so far
    unsigned window;           // the last bytes fed, newest in the low byte
    unsigned held;             // how many of those are not yet part of a piece (0 to 3)
};

// Starts a stream at offset 0 that goes to sink (copied).
void piece_cutter_start(piece_cutter *c, const piece_sink *sink);
// Feeds the next n bytes of the stream, in chunks of any size (n may be 0):
// the same bytes give the same calls to the sink, whatever the chunks.
void piece_cutter_feed(piece_cutter *c, const void *p, size_t n);
// Ends the stream: the held bytes and the last piece go to the sink. A
// stream of 0 bytes has no pieces. Start again before further feeding.
void piece_cutter_end(piece_cutter *c);

// The map's text, exactly (ASCII, every line ended by one LF, nothing else):
//   velmorin-piece-map 1
//   archive <sha256> <size>
//   piece <offset> <length> <sha256>        (one line per piece, in order)
// <sha256> is 64 lower-case hex digits; numbers are decimal, without sign or
// leading zeros ("0" is zero), and fit in 64 bits. The pieces start at 0,
// each where the one before ended, each 1 to k_piece_max_bytes long, and
// together cover the archive's size exactly (a size of 0 has no pieces).
// A map holds at most k_map_max_pieces pieces and k_map_max_bytes bytes.
constexpr unsigned k_map_max_pieces = 1048576;
constexpr unsigned long long k_map_max_bytes = 64ull << 20;
// The map's first two lines, or one piece line, with a terminator fit in this.
constexpr unsigned k_map_line_bytes = 128;

// The archive a map describes.
struct piece_map_head {
    char sha256[k_sha256_text];
    unsigned long long size;
    unsigned pieces; // how many piece lines follow
};

struct map_piece {
    unsigned long long offset;
    unsigned length;
    char sha256[k_sha256_text];
};

// Called once per piece of an accepted map, in order; piece_map_read stops
// and gives 0 when this gives 0.
typedef int (*map_piece_fn)(void *ctx, const map_piece *piece);

// Reads the map text of len bytes. 1 when it has exactly the form above,
// with head filled, after each piece went to on_piece; 0 when it does not
// (or on_piece gave 0), with head zeroed. The whole text is checked before
// the first call to on_piece, so a refused text gives it nothing; on_piece
// may be null, for a first pass that only counts the pieces (head->pieces)
// before the caller sizes an array for a second.
int piece_map_read(const char *text, size_t len, piece_map_head *head, map_piece_fn on_piece, void *ctx);
// The map's first two lines into out (cap bytes, terminated): their length,
// or -1 when they do not fit. Written as given: piece_map_read decides.
int piece_map_head_form(const piece_map_head *head, char *out, size_t cap);
// One piece line into out, in the same way.
int piece_map_piece_form(const map_piece *piece, char *out, size_t cap);

// The range to fetch that begins in piece i of count (a piece not held, or
// the rest of one whose bytes stopped part-way): it takes in every further
// piece not held that follows with less than gap bytes of held pieces before
// it, so that changes close together cost one request, not one each. held[p]
// is 1 for a piece a kept archive holds. Gives the index of the first piece
// after the range (i + 1 at least).
unsigned piece_range_after(const map_piece *pieces, const unsigned char *held, unsigned count, unsigned i,
                           unsigned long long gap);
