// Making and checking the part maps of a release (part_map.h), with
// OpenSSL's SHA-256 and the setup's own cutting (text/piece_map.h).
#include "part_map.h"
#include <stdio.h>
#include <string.h>
#include <vector>
#include <openssl/evp.h>
#include "text/piece_map.h"

namespace
{

// A running SHA-256 that gives its digest as 64 lower-case hex digits.
struct sha256_run {
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    // Declared after c because members are initialised in that order and this one uses c. Once a
    // step fails, ok stays false and add does nothing, so the failure surfaces at the next take.
    bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
    ~sha256_run()
    {
        EVP_MD_CTX_free(c);
    }
    void add(const void *p, size_t n)
    {
        ok = ok && EVP_DigestUpdate(c, p, n) == 1;
    }
    // The digest so far, and a new start; "" when hashing failed.
    std::string take()
    {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        ok = ok && EVP_DigestFinal_ex(c, d, &len) == 1 && len == 32;
        std::string hex;
        char two[3];
        for (unsigned i = 0; ok && i < 32; i++) {
            snprintf(two, sizeof two, "%02x", d[i]);
            hex += two;
        }
        // The restart below overwrites ok, so this digest's own outcome is kept first. A failure
        // therefore costs one digest and does not carry over into the next.
        bool was = ok;
        ok = EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
        return was ? hex : "";
    }
};

// The state behind the two cutter callbacks: piece hashes the bytes since the last cut, pieces
// grows in file order, and ok stays false once any digest has failed.
struct cut_pieces {
    sha256_run piece;
    std::vector<map_piece> pieces;
    bool ok = true;
};

void piece_bytes(void *ctx, const unsigned char *p, size_t n)
{
    static_cast<cut_pieces *>(ctx)->piece.add(p, n);
}

// Relies on piece_bytes having had all of this piece's bytes and none of the next one's, since
// take both yields the digest and restarts the hash.
void piece_done(void *ctx, unsigned long long offset, unsigned length)
{
    cut_pieces *c = static_cast<cut_pieces *>(ctx);
    map_piece p;
    p.offset = offset;
    p.length = length;
    std::string sha = c->piece.take();
    c->ok = c->ok && sha.size() == 64;
    // The extra byte is the terminator, so a failed digest leaves an empty string here and not
    // stray bytes.
    memcpy(p.sha256, sha.c_str(), sha.size() + 1);
    c->pieces.push_back(p);
}

// Reads the file through each (bytes, count) call; false when it cannot.
template <typename F> bool read_through(const std::string &path, F each)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    // Static to keep 1 MiB off the stack. Two calls with the same callback type share it, so they
    // must not overlap.
    static unsigned char buf[1 << 20];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        each(buf, n);
    // fread returns 0 both at the end and on an error, and only ferror tells them apart. An empty
    // file is a success without any call to each.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The archive's own pieces, and its SHA-256 and size.
bool cut_archive(const std::string &path, cut_pieces &cut, std::string &sha, unsigned long long &size)
{
    sha256_run whole;
    piece_cutter c;
    piece_sink sink = {&cut, piece_bytes, piece_done};
    piece_cutter_start(&c, &sink);
    size = 0;
    // One pass feeds both the whole-file hash and the cutter, so the digest, the size and the
    // pieces describe the same bytes.
    bool read = read_through(path, [&](const unsigned char *p, size_t n) {
        whole.add(p, n);
        piece_cutter_feed(&c, p, n);
        size += n;
    });
    // Must come before cut.ok is read, so that a piece finished by this call counts too.
    piece_cutter_end(&c);
    sha = whole.take();
    return read && cut.ok && sha.size() == 64;
}

int collect(void *ctx, const map_piece *p)
{
    static_cast<std::vector<map_piece> *>(ctx)->push_back(*p);
    return 1;
}

// Both ends are inclusive: offset 100 and length 50 give "bytes 100 to 149". Expects a length of
// at least 1.
std::string range(const map_piece &p)
{
    return "bytes " + std::to_string(p.offset) + " to " + std::to_string(p.offset + p.length - 1);
}

} // namespace

// Cuts and hashes the archive, writes the head line and a line per piece, then parses the result
// again. text is left empty unless 1 is returned, and -1 also covers a failed hash or a failed
// read-back.
int make_part_map(const std::string &path, std::string &text, std::string &why)
{
    cut_pieces cut;
    piece_map_head head;
    std::string sha;
    text.clear();
    if (!cut_archive(path, cut, sha, head.size)) {
        why = "cannot read " + path;
        return -1;
    }
    if (cut.pieces.size() > k_map_max_pieces) {
        why = "the archive has " + std::to_string(cut.pieces.size()) + " pieces, more than the " +
              std::to_string(k_map_max_pieces) + " a map may hold";
        return 0;
    }
    memcpy(head.sha256, sha.c_str(), sizeof head.sha256);
    head.pieces = (unsigned)cut.pieces.size();
    char line[k_map_line_bytes];
    bool formed = piece_map_head_form(&head, line, sizeof line) > 0;
    text += line;
    // Stops as soon as the text passes the limit, so it overshoots by one line at most. A line
    // that cannot be formed also ends the loop and is caught by the read-back test.
    for (size_t k = 0; formed && k < cut.pieces.size() && text.size() <= k_map_max_bytes; k++) {
        formed = piece_map_piece_form(&cut.pieces[k], line, sizeof line) > 0;
        text += line;
    }
    if (formed && text.size() > k_map_max_bytes) {
        why = "its map would be over " + std::to_string(k_map_max_bytes >> 20) + " MiB, more than a setup reads";
        text.clear();
        return 0;
    }
    // What the setup will read, read back through its reader.
    piece_map_head back;
    if (!formed || piece_map_read(text.data(), text.size(), &back, nullptr, nullptr) != 1 ||
        back.pieces != head.pieces) {
        why = "the map of " + path + " does not read back as written";
        text.clear();
        return -1;
    }
    return 1;
}

std::string sha256_hex(const std::string &bytes)
{
    sha256_run h;
    h.add(bytes.data(), bytes.size());
    return h.take();
}

// Checks that need only the map's text come first. The archive is then read twice, once to hash it
// at the map's cuts and once to cut it afresh.
std::string check_part_map(const std::string &path, const std::string &sha256, unsigned long long size,
                           const std::string &map, const std::string &name)
{
    piece_map_head head;
    std::vector<map_piece> pieces;
    if (!piece_map_read(map.data(), map.size(), &head, collect, &pieces))
        return name + " is not a piece map in form (\"velmorin-piece-map 1\", the archive's line, then its pieces "
                      "from byte 0 to the end)";
    // An exact text comparison, so sha256 has to be in the same letter case as the map's.
    if (sha256 != head.sha256 || size != head.size)
        return name + " is the map of another archive (SHA-256 " + std::string(head.sha256, 12) + "..., " +
               std::to_string(head.size) + " bytes)";
    // Each piece against the archive's bytes at its place.
    sha256_run hash;
    // k and left live outside the callback because a piece may span read blocks. With pieces of
    // 700,000 and 600,000 bytes, the first block of 1,048,576 finishes piece 1 and gives 348,576
    // bytes to piece 2; left is then 251,424, which the next block supplies.
    size_t k = 0;
    unsigned long long left = pieces.empty() ? 0 : pieces[0].length;
    std::string bad;
    bool read = read_through(path, [&](const unsigned char *p, size_t n) {
        // After a mismatch the rest of the file is still read but no longer hashed, so the first
        // bad piece is the one reported.
        while (n && bad.empty() && k < pieces.size()) {
            size_t take = n < left ? n : (size_t)left;
            hash.add(p, take);
            p += take;
            n -= take;
            left -= take;
            if (left)
                continue;
            // take also restarts the hash, so the next piece begins clean.
            if (hash.take() != pieces[k].sha256)
                bad = name + ": piece " + std::to_string(k + 1) + " (" + range(pieces[k]) +
                      ") has another SHA-256 than the archive's bytes there";
            if (++k < pieces.size())
                left = pieces[k].length;
        }
    });
    if (!read)
        return "cannot read " + path;
    if (!bad.empty())
        return bad;
    // Setups cut the archives they keep as this tool does; a piece cut
    // elsewhere is one they would never find there.
    cut_pieces own;
    std::string own_sha;
    unsigned long long own_size = 0;
    if (!cut_archive(path, own, own_sha, own_size))
        return "cannot read " + path;
    // Matching hashes do not prove matching cuts: a map cut at other offsets passes the loop
    // above, so offset and length are compared piece by piece.
    for (size_t i = 0; i < pieces.size(); i++)
        if (i >= own.pieces.size() || pieces[i].offset != own.pieces[i].offset ||
            pieces[i].length != own.pieces[i].length)
            return name + ": piece " + std::to_string(i + 1) + " (" + range(pieces[i]) +
                   ") is not where velmorin-release cuts the archive, so setups would not find it in the archives "
                   "they keep";
    return "";
}
