// The setup list and the names taken from it. Outside input: no windows.h, so
// that this also builds natively for fuzzing and the release tooling. Pure
// functions of their arguments: any thread, and none ends the run.
#pragma once
#include "base/sizes.h"
#include "text/names_text.h"

// A setup list names at most this many parts; more are not read.
constexpr unsigned k_max_parts = 16;

struct setup_part {
    char sha256[k_sha256_text];
    unsigned long long size;
    char dir[k_path_chars];
    char rename_from[k_path_chars];
    char rename_to[k_path_chars];
    char url[k_url_bytes]; // empty when the line's address was over 1023 bytes
    // The map of the archive's pieces (text/piece_map.h) that a map line
    // names for this part: all empty (and 0) when there is none.
    char map_sha256[k_sha256_text];
    unsigned long long map_size; // 1 to k_map_max_bytes
    char map_url[k_url_bytes];
};

struct setup_list {
    char tag[k_tag_bytes];
    char run[k_path_chars];
    setup_part parts[k_max_parts];
    unsigned part_count;
};

// What check_setup_list finds wrong with a list, in the order it looks.
enum {
    LIST_OK = 0,
    LIST_UNREADABLE = 1, // no tag, no run or no part
    LIST_BAD_NAME = 2,   // a name, checksum or address that is refused
    LIST_OTHER_TAG = 3,  // not the tag that the user asked for
};

// Reads the list's lines into list. The text ends at its first NUL; line ends
// in it are overwritten with NULs.
// A line "map <part-sha256> <map-sha256> <map-size> <map-url>" names the map
// of the part (or parts) whose sha256 is part-sha256, wherever the part line
// stands; the last such line for a part wins. A map is only a way to fetch
// less, so a map line that is malformed (a checksum that is not 64 lower-case
// hex digits, a size of 0 or over k_map_max_bytes, an address that is not
// https:// or is over 1023 bytes), or that names no part of the list, is
// skipped, never a reason to refuse the list; setups that know no map lines
// skip them all, as every unknown line.
void parse_setup_list(char *text, setup_list *list);
// LIST_OK, or the first thing found wrong (the enum above). wanted: the tag
// the user asked for, or "" for any.
int check_setup_list(const setup_list *list, const char *wanted);
// The folder a part fills, relative to its version, with backslashes: its
// dir and rename_to, or VelmorinBuilder\tools\<kind> for a part without a
// rename (or unpacked at the top) whose archive names a known tool kind.
// 1 with it in out; 0 when the part has none, or one of 260 bytes or more.
int part_folder_name(const setup_part *part, char out[2 * k_path_chars]);
