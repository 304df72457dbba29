// A part's map and the plan of its pieces (pieces.h).
#include <stdlib.h>
#include <string.h>
#include "base/log.h"
#include "install/pieces.h"
#include "net/net.h"
#include "net/sha256.h"

// The receiver of a map: at most its size, in memory.
class fixed_sink final : public http_receiver
{
  public:
    fixed_sink(char *buf, size_t cap) : buf_(buf), cap_(cap)
    {
    }
    int begin(unsigned long long start, const char *) override
    {
        len_ = 0;
        return start == 0;
    }
    int take(const unsigned char *data, DWORD len) override
    {
        if (len > cap_ - len_)
            return 0;
        memcpy(buf_ + len_, data, len);
        len_ += len;
        return 1;
    }
    size_t len() const
    {
        return len_;
    }

  private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

static int collect_piece(void *ctx, const map_piece *piece)
{
    part_map *m = static_cast<part_map *>(ctx);
    m->pieces[m->count++] = *piece;
    return 1;
}

// Fetches the map the list names for the part (twice at most: it only saves
// bytes, and the whole part has retries of its own) and holds it to the
// list: its size and checksum, and an archive of the part's checksum and
// size. 1 with its pieces in m; 0 when there is none to use (logged why).
int fetch_map(const setup_part *part, int k, int n, part_map *m)
{
    m->text = static_cast<char *>(malloc((size_t)part->map_size));
    if (!m->text)
        return 0;
    fixed_sink sink(m->text, (size_t)part->map_size);
    DWORD status = 0;
    int got = 0;
    for (int attempt = 0; attempt < 2 && !got; attempt++)
        got = http_get(part->map_url, &sink, part->map_size, NULL, &status) && sink.len() == part->map_size;
    if (!got) {
        log_line(L"part %d of %d: its map could not be fetched (%lu); the whole part is downloaded", k, n, status);
        return 0;
    }
    m->len = sink.len();
    char sha[k_sha256_text];
    if (!buffer_sha256(m->text, (DWORD)m->len, sha) || strcmp(sha, part->map_sha256) != 0) {
        log_line(L"part %d of %d: its map does not match its checksum; the whole part is downloaded", k, n);
        return 0;
    }
    piece_map_head head;
    if (!piece_map_read(m->text, m->len, &head, NULL, NULL) || strcmp(head.sha256, part->sha256) != 0 ||
        head.size != part->size || head.pieces == 0) {
        log_line(L"part %d of %d: its map does not describe its archive; the whole part is downloaded", k, n);
        return 0;
    }
    m->pieces = static_cast<map_piece *>(malloc(head.pieces * sizeof *m->pieces));
    m->count = 0;
    return m->pieces && piece_map_read(m->text, m->len, &head, collect_piece, m) && m->count == head.pieces;
}

// Pairs the map's pieces with those of the archives kept in downloads: 1
// when at least one is held, else 0 (the part is downloaded whole).
int plan_pieces(const part_map *map, kept_store *kept, const setup_part *part, int k, int n, piece_plan *plan)
{
    plan->map = map;
    plan->kept = kept;
    plan->source = static_cast<const kept_piece **>(calloc(map->count, sizeof *plan->source));
    plan->held = static_cast<unsigned char *>(calloc(map->count, 1));
    if (!plan->source || !plan->held)
        return 0;
    unsigned long long bytes = 0;
    unsigned pieces = 0;
    for (unsigned i = 0; i < map->count; i++) {
        plan->source[i] = kept->find(map->pieces[i].sha256, map->pieces[i].length);
        if (plan->source[i]) {
            plan->held[i] = 1;
            bytes += map->pieces[i].length;
            pieces++;
        }
    }
    log_line(L"part %d of %d: %u of its %u pieces (%llu of %llu bytes) are in kept archives", k, n, pieces,
             map->count, bytes, part->size);
    return pieces > 0;
}
