// The maps of a release's part archives (text/piece_map.h has the cutting
// and the text): make writes one beside every archive, check holds each
// against its archive, so that what setups fetch is true to the byte.
#pragma once
#include <string>

// The map of the archive at path, as make writes it, into text: 1 when
// made; 0 when the archive can have no map, because its map would be more
// than a setup reads (over k_map_max_pieces pieces or k_map_max_bytes); -1
// when the archive cannot be read. why says why not, in one line.
int make_part_map(const std::string &path, std::string &text, std::string &why);
// The SHA-256 of the bytes as 64 lower-case hex digits ("" when hashing fails).
std::string sha256_hex(const std::string &bytes);
// Why map (the text of a map file, named name in messages) is not the map of
// the archive at path whose SHA-256 and size the list gives, in one line; ""
// when it is exactly the map make writes for that archive. It looks, in this
// order, at the map's form, the archive it names, each piece's SHA-256
// against the archive's bytes there, and the places of the cuts.
std::string check_part_map(const std::string &path, const std::string &sha256, unsigned long long size,
                           const std::string &map, const std::string &name);
