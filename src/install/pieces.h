// A part put together from pieces: its map, fetched from the list's
// address and held to the list, and the plan that pairs the map's pieces with
// those of the archives an earlier install kept. Worker thread; nothing here
// ends the run.
#pragma once
#include <stdlib.h>
#include "install/kept.h"
#include "text/piece_map.h"
#include "text/setup_list.h"

// A part's map of pieces, fetched from the list's address and checked.
struct part_map {
    char *text = nullptr;
    size_t len = 0;
    map_piece *pieces = nullptr;
    unsigned count = 0;
    part_map() = default;
    part_map(const part_map &) = delete;
    part_map &operator=(const part_map &) = delete;
    ~part_map()
    {
        free(text);
        free(pieces);
    }
};

// Fetches the map the list names for the part (twice at most: it only saves
// bytes, and the whole part has retries of its own) and holds it to the
// list: its size and checksum, and an archive of the part's checksum and
// size. 1 with its pieces in m; 0 when there is none to use (logged why).
int fetch_map(const setup_part *part, int k, int n, part_map *m);

// Which pieces of the new archive the kept archives hold.
struct piece_plan {
    const part_map *map = nullptr;
    kept_store *kept = nullptr;
    const kept_piece **source = nullptr; // per piece, NULL when it is fetched
    unsigned char *held = nullptr;       // per piece, 1 when source is not NULL
    piece_plan() = default;
    piece_plan(const piece_plan &) = delete;
    piece_plan &operator=(const piece_plan &) = delete;
    ~piece_plan()
    {
        free(source);
        free(held);
    }
    // The first piece that holds byte pos.
    unsigned at(unsigned long long pos) const
    {
        unsigned lo = 0, hi = map->count;
        while (hi - lo > 1) {
            unsigned mid = lo + (hi - lo) / 2;
            if (map->pieces[mid].offset <= pos)
                lo = mid;
            else
                hi = mid;
        }
        return lo;
    }
    // The bytes of held pieces from pos on.
    unsigned long long held_from(unsigned long long pos) const
    {
        unsigned long long sum = 0;
        for (unsigned i = 0; i < map->count; i++)
            if (held[i] && map->pieces[i].offset >= pos)
                sum += map->pieces[i].length;
        return sum;
    }
};

// Pairs the map's pieces with those of the kept archives (kept, indexed
// already): 1 when at least one is held, else 0 (the part is downloaded
// whole).
int plan_pieces(const part_map *map, kept_store *kept, const setup_part *part, int k, int n, piece_plan *plan);
