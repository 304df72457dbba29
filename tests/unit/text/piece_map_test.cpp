/*
 * Checks a streaming cutter against a plain reference that sees the whole buffer, then the text
 * form of a piece map, then the merging of missing pieces into ranges. Data goes through
 * cut_in_chunks, whose sink records pieces and returned bytes in a seen; the cuts are compared
 * with reference_cuts or with lengths worked out by hand. A cutter is started, fed and then ended,
 * which closes the last piece. Map texts are built by map_text, and collect gathers what
 * piece_map_read gives. Random data comes from fixed seeds, so runs repeat.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>
#include "text/piece_map.h"

namespace
{

// Each pair is a piece's offset in the stream and its length, in stream order.
typedef std::vector<std::pair<unsigned long long, unsigned>> cuts;

// What a cutter sent: its pieces, and the bytes it gave back with the length
// they had reached at each piece's end.
struct seen {
    cuts pieces;
    std::string bytes;
    std::vector<size_t> bytes_at_piece;
};

// The sink hands its ctx back as the first argument, here the seen that the results go into. Bytes
// may come in any number of runs, so they are appended.
void on_bytes(void *ctx, const unsigned char *p, size_t n)
{
    static_cast<seen *>(ctx)->bytes.append(reinterpret_cast<const char *>(p), n);
}

// The byte count is noted at the moment the piece closes, so a test can tell whether the piece's
// last byte had been given back by then.
void on_piece(void *ctx, unsigned long long offset, unsigned length)
{
    seen *s = static_cast<seen *>(ctx);
    s->pieces.push_back({offset, length});
    s->bytes_at_piece.push_back(s->bytes.size());
}

// Feeds data in chunks of the given sizes, over and over (0 feeds nothing).
seen cut_in_chunks(const std::string &data, const std::vector<size_t> &chunks)
{
    seen s;
    // The sink points at the local s, which is sound because the cutter is ended before s is
    // returned.
    piece_sink sink = {&s, on_bytes, on_piece};
    piece_cutter c;
    piece_cutter_start(&c, &sink);
    size_t at = 0;
    // The sizes are used in turn, and a 0 feeds an empty chunk without moving at. A list of zeros
    // alone would never finish on data that is not empty.
    for (size_t k = 0; at < data.size(); k++) {
        size_t n = chunks[k % chunks.size()];
        if (n > data.size() - at)
            n = data.size() - at;
        piece_cutter_feed(&c, data.data() + at, n);
        at += n;
    }
    // Only this call tells the cutter that no more bytes follow, so the last piece and a half-seen
    // signature are settled here.
    piece_cutter_end(&c);
    return s;
}

cuts cut_whole(const std::string &data)
{
    // The 1 merely keeps the size above zero: with empty data the loop feeds nothing.
    return cut_in_chunks(data, {data.size() ? data.size() : 1}).pieces;
}

// The cutting rules of piece_map.h read plainly over the whole buffer, with
// the look-ahead the stream cannot have: what the cutter must agree with.
cuts reference_cuts(const std::string &d)
{
    // The seed, masks and limits are the header's, but the table is worked out here, as 256
    // outputs of SplitMix64 in a row. A table in the cutter that differs would then show as
    // different cuts.
    const unsigned long long gear_seed = k_piece_gear_seed;
    unsigned long long table[256], s = gear_seed;
    for (int i = 0; i < 256; i++) {
        s += 0x9e3779b97f4a7c15ull;
        unsigned long long z = s;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        table[i] = z ^ (z >> 31);
    }
    cuts out;
    unsigned long long start = 0, hash = 0;
    for (size_t i = 0; i < d.size(); i++) {
        // Near the end compare takes just the bytes that are left, so a signature cut short is
        // unequal and nothing past the buffer is read.
        bool sig =
            d.compare(i, 4, std::string("PK\x03\x04", 4)) == 0 || d.compare(i, 4, std::string("PK\x01\x02", 4)) == 0;
        // A signature at the very start of a piece must not cut, or it would make a piece of 0
        // bytes. Otherwise it cuts at any length, even below the minimum.
        if (sig && i > start) {
            out.push_back({start, (unsigned)(i - start)});
            start = i;
            hash = 0;
        }
        // Each step shifts older bytes one bit further up, so a byte has left the 64-bit hash
        // after 64 more. The hash therefore depends on the last 64 bytes at most, and on none from
        // before the piece.
        hash = (hash << 1) + table[(unsigned char)d[i]];
        // n counts the current byte, so a cut made below falls after it, while a signature's cut
        // falls before it. At exactly k_piece_normal_bytes the large mask is already in use.
        unsigned long long n = i + 1 - start;
        unsigned long long mask = n < k_piece_normal_bytes ? k_piece_mask_small : k_piece_mask_large;
        if (n >= k_piece_max_bytes || (n >= k_piece_min_bytes && (hash & mask) == 0)) {
            out.push_back({start, (unsigned)n});
            start = i + 1;
            hash = 0;
        }
    }
    // When a cut fell on the last byte, start equals the size and no empty piece is added.
    if (start < d.size())
        out.push_back({start, (unsigned)(d.size() - start)});
    return out;
}

// A linear congruential generator, of which the top byte is used because its low bits repeat after
// short periods. The same seed gives the same bytes, so tests use different seeds for contents
// that must differ.
std::string random_bytes(size_t n, unsigned long long seed)
{
    std::string s(n, 0);
    for (char &c : s) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        c = (char)(seed >> 56);
    }
    return s;
}

const std::string local_sig("PK\x03\x04", 4);
const std::string central_sig("PK\x01\x02", 4);

TEST(piece_cutter, signatures_cut_before_them)
{
    // The lengths follow from the offsets: headers at 10 and 14 in 100 bytes give 10, then 14 - 10
    // = 4, then 100 - 14 = 86. The end record and the data descriptor also begin with PK but must
    // not cut.
    struct {
        const char *what;
        std::vector<std::pair<size_t, std::string>> put; // bytes written over 100 zeros
        std::vector<unsigned> lengths;
    } cases[] = {
        {"no signature", {}, {100}},
        {"local header at the start", {{0, local_sig}}, {100}},
        {"local header", {{10, local_sig}}, {10, 90}},
        {"central header", {{50, central_sig}}, {50, 50}},
        {"two headers back to back", {{10, local_sig}, {14, central_sig}}, {10, 4, 86}},
        {"the end of central directory", {{50, std::string("PK\x05\x06", 4)}}, {100}},
        {"a data descriptor", {{50, std::string("PK\x07\x08", 4)}}, {100}},
        {"a header as the last 4 bytes", {{96, local_sig}}, {96, 4}},
        {"a header cut short by the end", {{97, std::string("PK\x03", 3)}}, {100}},
        {"a P before the header", {{10, "P" + local_sig}}, {11, 89}},
    };
    for (const auto &c : cases) {
        std::string data(100, 0);
        for (const auto &p : c.put)
            data.replace(p.first, p.second.size(), p.second);
        std::vector<unsigned> lengths;
        for (const auto &p : cut_whole(data))
            lengths.push_back(p.second);
        EXPECT_EQ(c.lengths, lengths) << c.what;
        EXPECT_EQ(reference_cuts(data), cut_whole(data)) << c.what;
    }
}

TEST(piece_cutter, a_run_without_gear_cuts_is_cut_at_the_maximum)
{
    // A run of one byte value leaves the hash at -gear[b] once 64 bytes are
    // in, which no mask of zero bits clears for these values: only the
    // forced cut ends a piece.
    for (unsigned char b : {0, 0x20, 0xff}) {
        // A byte doubles the hash and adds gear[b], so 64 of them give gear[b] times (2 to the
        // 64th - 1), which is -gear[b] in 64 bits. One more gives -2 gear[b] + gear[b], the same
        // again, so the hash no longer changes.
        std::string data(4 * k_piece_max_bytes + 5, (char)b);
        cuts want = {{0, k_piece_max_bytes},
                     {k_piece_max_bytes, k_piece_max_bytes},
                     {2ull * k_piece_max_bytes, k_piece_max_bytes},
                     {3ull * k_piece_max_bytes, k_piece_max_bytes},
                     {4ull * k_piece_max_bytes, 5}};
        EXPECT_EQ(want, cut_whole(data)) << (int)b;
    }
}

TEST(piece_cutter, pieces_of_random_bytes_lie_between_the_minimum_and_the_maximum)
{
    std::string data = random_bytes(16 << 20, 1);
    cuts pieces = cut_whole(data);
    // Asserted first, since the checks below say little about pieces that already differ from the
    // reference.
    ASSERT_EQ(reference_cuts(data), pieces);
    ASSERT_GT(pieces.size(), 1u);
    unsigned long long total = 0;
    for (size_t k = 0; k < pieces.size(); k++) {
        EXPECT_EQ(total, pieces[k].first);
        total += pieces[k].second;
        // The last piece ends where the data does and may be shorter than the minimum. A signature
        // arising by chance would also cut early, so another seed could fail here without a fault
        // in the cutter.
        if (k + 1 < pieces.size()) {
            EXPECT_GE(pieces[k].second, k_piece_min_bytes) << k;
        }
        EXPECT_LE(pieces[k].second, k_piece_max_bytes) << k;
    }
    EXPECT_EQ(data.size(), total);
    // About 64 KiB on average: between 48 and 96 over 16 MiB.
    unsigned long long average = data.size() / pieces.size();
    EXPECT_GE(average, 48u * 1024) << average;
    EXPECT_LE(average, 96u * 1024) << average;
}

TEST(piece_cutter, any_chunking_gives_the_same_pieces_and_bytes)
{
    // Random bytes with signatures strewn in, some across chunk borders.
    std::string data = random_bytes(3 << 20, 7);
    // The step is odd, so at is even and odd by turns, and both signatures are used: central at
    // 1000, local at 41961.
    for (size_t at = 1000; at + 4 < data.size(); at += 40961)
        data.replace(at, 4, at % 2 ? local_sig : central_sig);
    const cuts want = reference_cuts(data);
    // Chunks of 1 to 3 bytes split every signature, so the cutter has to remember a beginning
    // across several feeds. The lists with zeros put empty feeds between.
    const std::vector<std::vector<size_t>> chunkings = {
        {data.size()}, {1}, {2}, {3}, {4}, {5}, {7}, {4096}, {65537}, {0, 1, 0, 3}, {1, 2, 3, 1000, 4, 65536, 9}};
    for (const auto &chunks : chunkings) {
        seen s = cut_in_chunks(data, chunks);
        EXPECT_EQ(want, s.pieces) << chunks[0] << "...";
        // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of bytes twice.
        EXPECT_TRUE(s.bytes == data) << chunks[0] << "...";
        // Each piece's bytes were all given back before the piece closed.
        for (size_t k = 0; k < s.pieces.size(); k++)
            EXPECT_EQ(s.pieces[k].first + s.pieces[k].second, s.bytes_at_piece[k]) << k;
    }
    // A cutter started again forgets the stream before.
    seen s;
    // on_bytes is null here: a caller that wants just the boundaries may leave it out.
    piece_sink sink = {&s, nullptr, on_piece};
    piece_cutter c;
    piece_cutter_start(&c, &sink);
    // The stream is dropped in the middle of a possible signature. If these 3 bytes were
    // remembered, the offsets after the restart would be out by 3.
    piece_cutter_feed(&c, "PK\x03", 3);
    piece_cutter_start(&c, &sink);
    piece_cutter_feed(&c, data.data(), data.size());
    piece_cutter_end(&c);
    EXPECT_EQ(want, s.pieces);
    s.pieces.clear();
    piece_cutter_start(&c, &sink);
    piece_cutter_end(&c);
    EXPECT_TRUE(s.pieces.empty()) << "an empty stream has no pieces";
}

// A zip of stored entries, as far as cutting cares: local headers with the
// entry's data, then the central directory and its end. Where each entry and
// the central directory begin goes to starts.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>> &files, std::vector<size_t> &starts)
{
    auto le16 = [](unsigned v) { return std::string{(char)(v & 0xff), (char)(v >> 8)}; };
    auto le32 = [&](unsigned long v) { return le16(v & 0xffff) + le16(v >> 16); };
    std::string zip, central;
    starts.clear();
    for (const auto &f : files) {
        starts.push_back(zip.size());
        // The fields that a local and a central header share, in the same order. The method is 0,
        // stored, so both sizes are the same; the checksum stays 0, as cutting does not look at
        // it.
        std::string common = le16(10) + le16(0) + le16(0) + le16(0) + le16(0x21) + le32(0) + le32(f.second.size()) +
                             le32(f.second.size()) + le16(f.first.size()) + le16(0);
        // The central record must be formed before the entry is appended: zip.size() is still the
        // offset of the entry's local header here, and would be its end afterwards.
        central +=
            central_sig + le16(0x31e) + common + le16(0) + le16(0) + le16(0) + le32(0) + le32(zip.size()) + f.first;
        zip += local_sig + common + f.first + f.second;
    }
    // One more start than there are files, so entry k runs from starts[k] to starts[k + 1], the
    // last one included.
    starts.push_back(zip.size());
    zip += central + std::string("PK\x05\x06", 4) + le16(0) + le16(0) + le16(files.size()) + le16(files.size()) +
           le32(central.size()) + le32(starts.back()) + le16(0);
    return zip;
}

// The cuts in [from, to), moved to start at 0.
cuts cuts_within(const cuts &all, unsigned long long from, unsigned long long to)
{
    // A piece belongs to the span it starts in, and its length is not clipped. With from and to at
    // signatures this loses nothing, as a piece ends at each of them.
    cuts out;
    for (const auto &p : all)
        if (p.first >= from && p.first < to)
            out.push_back({p.first - from, p.second});
    return out;
}

TEST(piece_cutter, a_file_added_or_removed_moves_no_boundary_of_the_other_entries)
{
    // The sizes run from 100 bytes, a single piece, to 1300000, which needs several, so both the
    // cuts at headers and those by hash are compared.
    std::vector<std::pair<std::string, std::string>> files = {
        {"VelmorinBuilder/a.dll", random_bytes(700000, 11)},  {"VelmorinBuilder/b.txt", random_bytes(5000, 12)},
        {"VelmorinBuilder/c.dll", random_bytes(1300000, 13)}, {"VelmorinBuilder/d.txt", random_bytes(100, 14)},
        {"VelmorinBuilder/e.dll", random_bytes(900000, 15)},
    };
    std::vector<size_t> at;
    const std::string before = stored_zip(files, at);
    const cuts old_cuts = cut_whole(before);
    const std::pair<std::string, std::string> added = {"VelmorinBuilder/bb.dll", random_bytes(400000, 16)};
    struct {
        const char *what;
        size_t index; // where the entry goes in, or which one goes out
        bool add;
    } cases[] = {{"added in the middle", 2, true},
                 {"removed from the middle", 2, false},
                 {"added first", 0, true},
                 {"removed last", 4, false}};
    for (const auto &c : cases) {
        auto changed_files = files;
        if (c.add)
            changed_files.insert(changed_files.begin() + c.index, added);
        else
            changed_files.erase(changed_files.begin() + c.index);
        std::vector<size_t> now;
        const std::string after = stored_zip(changed_files, now);
        const cuts new_cuts = cut_whole(after);
        // Every entry that is in both starts a piece, and is cut the same way
        // wherever it now stands.
        for (size_t k = 0; k < files.size(); k++) {
            if (!c.add && k == c.index)
                continue;
            // Entries before the change keep their index. With one added at 2, entry 2 is found at
            // 3; with entry 2 removed, entry 3 is found at 2.
            size_t j = k < c.index ? k : c.add ? k + 1 : k - 1;
            cuts old_entry = cuts_within(old_cuts, at[k], at[k + 1]);
            ASSERT_FALSE(old_entry.empty());
            EXPECT_EQ(0u, old_entry[0].first) << c.what << ": entry " << k;
            EXPECT_EQ(old_entry, cuts_within(new_cuts, now[j], now[j + 1])) << c.what << ": entry " << k;
        }
        // So a changed archive differs only in the changed entry's pieces
        // and the central directory's.
        size_t same = 0;
        // Pieces are matched by content wherever they stand, since an insertion shifts the
        // offsets. The break counts each new piece once, even when several old ones are equal to
        // it.
        for (const auto &p : new_cuts)
            for (const auto &q : old_cuts)
                if (p.second == q.second && after.compare(p.first, p.second, before, q.first, q.second) == 0) {
                    same++;
                    break;
                }
        // A removed entry has no pieces in the new archive, so it adds nothing to the count.
        size_t changed_entry = c.add ? cuts_within(new_cuts, now[c.index], now[c.index + 1]).size() : 0;
        size_t central = cuts_within(new_cuts, now.back(), after.size()).size();
        // At least, not equal: a central record can be unchanged too, like that of a.dll when an
        // entry is added after it, and is then counted both in same and in central.
        EXPECT_GE(same + changed_entry + central, new_cuts.size()) << c.what;
    }
}

// -- the map's text -----------------------------------------------------------

const std::string A = std::string(64, 'a');
const std::string B = std::string(63, 'b') + "9";

// size is text, not a number, so that a case can write "+300000", "300000\r" or a figure over 64
// bits.
std::string map_text(const std::string &size, const std::vector<std::string> &pieces)
{
    std::string t = "velmorin-piece-map 1\narchive " + A + " " + size + "\n";
    for (const std::string &p : pieces)
        t += "piece " + p + "\n";
    return t;
}

// 1 asks the reader to go on; 0 would stop it and make the whole read fail.
int collect(void *ctx, const map_piece *p)
{
    static_cast<std::vector<map_piece> *>(ctx)->push_back(*p);
    return 1;
}

TEST(piece_map_read, forms)
{
    // The two pieces join up: 262144 + 37856 = 300000. The cases below change one figure at a time
    // to open a gap, an overlap or a wrong total.
    const std::string two = "0 262144 " + A, tail = "262144 37856 " + B;
    const std::string good = map_text("300000", {two, tail});
    // "velmorin-piece-map 1" has 20 characters, so good.substr(20) is the rest from its line end
    // on. Offset 30 falls inside the archive's checksum, which starts at 29.
    struct {
        const char *what;
        std::string text;
        unsigned pieces; // 0 with ok 0: refused
        int ok;
    } cases[] = {
        {"two pieces", good, 2, 1},
        {"one byte", map_text("1", {"0 1 " + A}), 1, 1},
        {"an empty archive", map_text("0", {}), 0, 1},
        {"no final line end", good.substr(0, good.size() - 1), 0, 0},
        {"CR LF line ends", map_text("300000\r", {two + "\r", tail + "\r"}), 0, 0},
        {"an empty line at the end", good + "\n", 0, 0},
        {"another version", "velmorin-piece-map 2" + good.substr(20), 0, 0},
        {"a capital keyword", "Velmorin-piece-map 1" + good.substr(20), 0, 0},
        {"two spaces", map_text("300000", {"0  262144 " + A, tail}), 0, 0},
        {"a space at the line end", map_text("300000", {two + " ", tail}), 0, 0},
        {"a tab", map_text("300000", {"0\t262144 " + A, tail}), 0, 0},
        {"a leading zero", map_text("300000", {"0 0262144 " + A, "0262144 37856 " + B}), 0, 0},
        {"a zero written twice", map_text("1", {"00 1 " + A}), 0, 0},
        {"a sign", map_text("+300000", {two, tail}), 0, 0},
        {"capital hex", map_text("300000", {"0 262144 " + std::string(64, 'A'), tail}), 0, 0},
        {"63 hex digits", map_text("300000", {"0 262144 " + A.substr(1), tail}), 0, 0},
        {"65 hex digits", map_text("300000", {two + "a", tail}), 0, 0},
        {"a gap", map_text("300001", {two, "262145 37856 " + B}), 0, 0},
        {"an overlap", map_text("299999", {two, "262143 37856 " + B}), 0, 0},
        {"a piece of 0 bytes", map_text("262144", {two, "262144 0 " + B}), 0, 0},
        {"a piece over the maximum", map_text("262145", {"0 262145 " + A}), 0, 0},
        {"pieces short of the size", map_text("300001", {two, tail}), 0, 0},
        {"pieces past the size", map_text("299999", {two, tail}), 0, 0},
        {"a size over 64 bits", map_text("18446744073709551616", {}), 0, 0},
        {"the largest size and no pieces", map_text("18446744073709551615", {}), 0, 0},
        {"a NUL", map_text("300000", {two, tail}).replace(30, 1, 1, '\0'), 0, 0},
        {"no archive line", "velmorin-piece-map 1\npiece " + two + "\n", 0, 0},
        {"an unknown line", good + "comment\n", 0, 0},
        {"nothing", "", 0, 0},
    };
    for (const auto &c : cases) {
        // Left unset on purpose: a refusal must clear the head itself, as the checks below read it
        // either way.
        piece_map_head head;
        // In "a gap" the first piece is in form, yet got must stay empty. So the reader may hand
        // out pieces only after it has checked the whole text.
        std::vector<map_piece> got;
        EXPECT_EQ(c.ok, piece_map_read(c.text.data(), c.text.size(), &head, collect, &got)) << c.what;
        EXPECT_EQ(c.pieces, head.pieces) << c.what;
        EXPECT_EQ(c.pieces, got.size()) << c.what << ": a refused map gives no pieces";
        if (!c.ok) {
            EXPECT_EQ(0u, head.size + (unsigned char)head.sha256[0]) << c.what << ": a refused map gives no head";
        }
    }
}

TEST(piece_map_read, gives_the_pieces_and_forms_the_same_text_again)
{
    const std::string text = map_text("300000", {"0 262144 " + A, "262144 37856 " + B});
    piece_map_head head;
    // Without a callback the text is still checked and the head filled, so a caller can learn the
    // number of pieces before it makes room for them.
    ASSERT_EQ(1, piece_map_read(text.data(), text.size(), &head, nullptr, nullptr));
    EXPECT_EQ(A, head.sha256);
    EXPECT_EQ(300000u, head.size);
    EXPECT_EQ(2u, head.pieces);
    std::vector<map_piece> got;
    ASSERT_EQ(1, piece_map_read(text.data(), text.size(), &head, collect, &got));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(262144u, got[1].offset);
    EXPECT_EQ(37856u, got[1].length);
    EXPECT_EQ(B, got[1].sha256);

    char line[k_map_line_bytes];
    ASSERT_GT(piece_map_head_form(&head, line, sizeof line), 0);
    std::string again = line;
    // The head's text is already copied into again, so line can be used once more for each piece.
    for (const map_piece &p : got) {
        ASSERT_GT(piece_map_piece_form(&p, line, sizeof line), 0);
        again += line;
    }
    EXPECT_EQ(text, again);
    // 20 bytes would take "velmorin-piece-map 1" but neither its line end nor a closing zero, so
    // the form is refused with -1.
    EXPECT_EQ(-1, piece_map_head_form(&head, line, 20));

    // A caller may stop the reading.
    auto stop = [](void *, const map_piece *) { return 0; };
    EXPECT_EQ(0, piece_map_read(text.data(), text.size(), &head, stop, nullptr));
}

TEST(piece_map_read, a_text_over_64_mib_is_refused)
{
    // One-byte pieces until the text passes 64 MiB: the largest map in form
    // is accepted, one piece more is refused.
    std::string head = "velmorin-piece-map 1\narchive " + A + " ";
    std::string pieces;
    unsigned long long n = 0;
    char line[k_map_line_bytes];
    for (;;) {
        int len = snprintf(line, sizeof line, "piece %llu 1 %s\n", n, A.c_str());
        // The head is counted with the size it would have after this piece, n + 1, and its line
        // end, because a further digit there also takes a byte. A piece line is 74 bytes and the
        // digits of its offset: 75 for the first.
        if (head.size() + std::to_string(n + 1).size() + 1 + pieces.size() + len > k_map_max_bytes)
            break;
        pieces += line;
        n++;
    }
    auto with_size = [&](unsigned long long size) { return head + std::to_string(size) + "\n" + pieces; };
    piece_map_head h;
    std::string largest = with_size(n);
    ASSERT_LE(largest.size(), k_map_max_bytes);
    EXPECT_EQ(1, piece_map_read(largest.data(), largest.size(), &h, nullptr, nullptr));
    EXPECT_EQ(n, h.pieces);
    // The next offset is n, so the longer map still joins up and its size agrees. Its length is
    // the one thing left to refuse it for.
    snprintf(line, sizeof line, "piece %llu 1 %s\n", n, A.c_str());
    pieces += line;
    std::string over = with_size(n + 1);
    ASSERT_GT(over.size(), k_map_max_bytes);
    EXPECT_EQ(0, piece_map_read(over.data(), over.size(), &h, nullptr, nullptr));
}

} // namespace

// Missing pieces close together cost one range; held bytes of the gap or more
// between them part them. "h" is a held piece, "m" a missing one; every piece
// is 64 KiB, and the gap is 128 KiB: one held piece between two missing ones
// is fetched with them, two are not.
TEST(piece_range_after, merges_missing_pieces_with_little_held_between)
{
    // after is the index behind the last piece to fetch. In "mhmhhm" one held piece, 64 KiB, is
    // bridged, but two make 128 KiB, which reaches the gap, so the range ends at 3. Held pieces at
    // the end are left out: "mh" gives 1.
    struct {
        const char *pieces;
        unsigned from, after;
    } cases[] = {
        {"m", 0, 1},       {"mm", 0, 2},         {"mh", 0, 1},        {"mhm", 0, 3},      {"mhhm", 0, 1},
        {"mhmhm", 0, 5},   {"mhmhhm", 0, 3},     {"hmhh", 1, 2},      {"hmhmhhhm", 1, 4}, {"mmmhhhhh", 0, 3},
        {"hhhh", 2, 3}, // the rest of a held piece whose bytes stopped part-way
    };
    for (auto &c : cases) {
        unsigned count = (unsigned)strlen(c.pieces);
        std::vector<map_piece> pieces(count);
        std::vector<unsigned char> held(count);
        for (unsigned i = 0; i < count; i++) {
            // The pieces lie end to end, so the bytes held between two missing ones are 65536
            // times the number of pieces between them.
            pieces[i].offset = i * 65536ull;
            pieces[i].length = 65536;
            held[i] = c.pieces[i] == 'h';
        }
        EXPECT_EQ(c.after, piece_range_after(pieces.data(), held.data(), count, c.from, 128 * 1024))
            << c.pieces << " from " << c.from;
    }
}
