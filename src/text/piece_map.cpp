// The cutting of part archives into pieces, and the reader and the writer of
// their maps (text/piece_map.h).
#include "text/piece_map.h"
#include <stdio.h>
#include <string.h>
#include "text/parse.h"

namespace
{

struct gear_table {
    unsigned long long v[256];
};

// splitmix64: a fixed, well-mixed table from one constant, computed by the
// compiler, so no two builds can cut differently.
constexpr gear_table make_gear()
{
    gear_table t{};
    unsigned long long s = k_piece_gear_seed;
    for (int i = 0; i < 256; i++) {
        s += 0x9e3779b97f4a7c15ull;
        unsigned long long z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        t.v[i] = z ^ (z >> 31);
    }
    return t;
}

constexpr gear_table gear = make_gear();

// The two signatures as the window holds them, first byte highest.
constexpr unsigned sig_local = 0x504b0304u;   // "PK\x03\x04"
constexpr unsigned sig_central = 0x504b0102u; // "PK\x01\x02"

// The bytes that went in but not yet out, and the input of this feed,
// as one run: the held bytes first.
struct run_view {
    unsigned char held[3];
    size_t held_n;
    const unsigned char *in;
    size_t sent; // bytes of the run already given to the sink
};

void send(piece_cutter *c, run_view *r, size_t upto)
{
    if (!c->sink.bytes || upto <= r->sent) {
        r->sent = upto > r->sent ? upto : r->sent;
        return;
    }
    if (r->sent < r->held_n) {
        size_t end = upto < r->held_n ? upto : r->held_n;
        c->sink.bytes(c->sink.ctx, r->held + r->sent, end - r->sent);
        r->sent = end;
    }
    if (upto > r->sent) {
        c->sink.bytes(c->sink.ctx, r->in + (r->sent - r->held_n), upto - r->sent);
        r->sent = upto;
    }
}

// Closes the current piece once the run's bytes before upto are out.
void cut(piece_cutter *c, run_view *r, size_t upto)
{
    send(c, r, upto);
    c->sink.piece(c->sink.ctx, c->offset, c->length);
    c->offset += c->length;
    c->length = 0;
    c->gear = 0;
}

// Adds the run's byte at index at to the current piece; starts_sig: the
// signature begins at it.
inline void settle(piece_cutter *c, run_view *r, size_t at, unsigned char b, int starts_sig)
{
    if (starts_sig && c->length)
        cut(c, r, at);
    c->length++;
    c->gear = (c->gear << 1) + gear.v[b];
    unsigned long long mask = c->length < k_piece_normal_bytes ? k_piece_mask_small : k_piece_mask_large;
    if (c->length >= k_piece_max_bytes || (c->length >= k_piece_min_bytes && (c->gear & mask) == 0))
        cut(c, r, at + 1);
}

void take_held(const piece_cutter *c, run_view *r)
{
    r->held_n = c->held;
    for (size_t k = 0; k < r->held_n; k++)
        r->held[k] = (unsigned char)(c->window >> (8 * (r->held_n - 1 - k)));
    r->sent = 0;
}

} // namespace

void piece_cutter_start(piece_cutter *c, const piece_sink *sink)
{
    memset(c, 0, sizeof *c);
    c->sink = *sink;
}

void piece_cutter_feed(piece_cutter *c, const void *p, size_t n)
{
    run_view r;
    r.in = (const unsigned char *)p;
    take_held(c, &r);
    // A byte is settled once the three after it are known, since a
    // signature that starts at it decides whether a cut comes first.
    for (size_t i = 0; i < n; i++) {
        c->window = (c->window << 8) | r.in[i];
        if (c->held < 3) {
            c->held++;
            continue;
        }
        size_t at = r.held_n + i - 3;
        settle(c, &r, at, (unsigned char)(c->window >> 24), c->window == sig_local || c->window == sig_central);
    }
    send(c, &r, r.held_n + n - c->held);
}

void piece_cutter_end(piece_cutter *c)
{
    run_view r;
    r.in = nullptr;
    take_held(c, &r);
    // Fewer than 4 bytes are left: no signature starts in them.
    for (size_t k = 0; k < r.held_n; k++)
        settle(c, &r, k, r.held[k], 0);
    c->held = 0;
    c->window = 0;
    if (c->length)
        cut(c, &r, r.held_n);
    send(c, &r, r.held_n);
}

namespace
{

// The literal at p, or null.
const char *literal(const char *p, const char *end, const char *lit)
{
    size_t n = strlen(lit);
    return (size_t)(end - p) >= n && memcmp(p, lit, n) == 0 ? p + n : nullptr;
}

// A decimal number without sign or leading zeros that fits in 64 bits: one
// spelling per number. The text after it, or null.
const char *number(const char *p, const char *end, unsigned long long *v)
{
    return read_decimal(p, end, v, decimal_canonical);
}

// The map's text is counted, not ended by a NUL: 64 digits are looked for
// only where 64 characters are left.
const char *hex_field(const char *p, const char *end, char out[k_sha256_text])
{
    return p && end - p >= 64 ? take_hex64(p, out) : nullptr;
}

// One pass over the text; pieces go to on_piece only when deliver is set.
int scan(const char *text, size_t len, piece_map_head *head, map_piece_fn on_piece, void *ctx, int deliver)
{
    const char *end = text + len;
    const char *p = literal(text, end, "velmorin-piece-map 1\narchive ");
    p = hex_field(p, end, head->sha256);
    p = p ? literal(p, end, " ") : nullptr;
    p = number(p, end, &head->size);
    p = p ? literal(p, end, "\n") : nullptr;
    if (!p)
        return 0;
    unsigned long long at = 0;
    unsigned count = 0;
    while (p < end) {
        map_piece piece;
        unsigned long long length = 0;
        p = number(literal(p, end, "piece "), end, &piece.offset);
        p = p ? literal(p, end, " ") : nullptr;
        p = number(p, end, &length);
        p = p ? literal(p, end, " ") : nullptr;
        p = hex_field(p, end, piece.sha256);
        p = p ? literal(p, end, "\n") : nullptr;
        if (!p || piece.offset != at || length == 0 || length > k_piece_max_bytes || length > head->size - at ||
            count == k_map_max_pieces)
            return 0;
        piece.length = (unsigned)length;
        at += length;
        count++;
        if (deliver && !on_piece(ctx, &piece))
            return 0;
    }
    head->pieces = count;
    return at == head->size;
}

} // namespace

int piece_map_read(const char *text, size_t len, piece_map_head *head, map_piece_fn on_piece, void *ctx)
{
    memset(head, 0, sizeof *head);
    int ok = len <= k_map_max_bytes && scan(text, len, head, on_piece, ctx, 0);
    if (ok && on_piece)
        ok = scan(text, len, head, on_piece, ctx, 1);
    if (!ok)
        memset(head, 0, sizeof *head);
    return ok;
}

int piece_map_head_form(const piece_map_head *head, char *out, size_t cap)
{
    int n = snprintf(out, cap, "velmorin-piece-map 1\narchive %s %llu\n", head->sha256, head->size);
    return n >= 0 && (size_t)n < cap ? n : -1;
}

int piece_map_piece_form(const map_piece *piece, char *out, size_t cap)
{
    int n = snprintf(out, cap, "piece %llu %u %s\n", piece->offset, piece->length, piece->sha256);
    return n >= 0 && (size_t)n < cap ? n : -1;
}

unsigned piece_range_after(const map_piece *pieces, const unsigned char *held, unsigned count, unsigned i,
                           unsigned long long gap)
{
    unsigned after = i + 1;
    unsigned j = after;
    while (j < count) {
        if (!held[j]) {
            after = ++j;
            continue;
        }
        unsigned long long between = 0;
        unsigned m = j;
        while (m < count && held[m] && between < gap)
            between += pieces[m++].length;
        if (m == count || held[m] || between >= gap)
            break;
        after = j = m + 1;
    }
    return after;
}
