// velmorin-release pack: a part's zip archive that is the same, byte for
// byte, whenever its files are. Then a part whose files did not change keeps
// its SHA-256 from release to release (the setup takes it over whole), and
// a part of which a few files changed differs only in their pieces and in
// the central directory, so its map lets an update fetch about those bytes.
#pragma once
#include <string>
#include <vector>

struct pack_result {
    unsigned files;
    unsigned folders;
    unsigned long long bytes; // the archive's size
};

// Packs the files and folders at paths (folders with everything under them)
// into archive. Entries are named by the paths as given, relative to the
// current folder, with '/' between names ("." and empty pieces left out, so
// "." packs the current folder's contents under their own names); every
// folder on the way, given or found, gets its own entry, so empty folders
// unpack too. Entries come sorted by name (byte order, a folder's name ending
// in '/'), all with the same time (none stored: 1980-01-01 00:00:00 in the
// zip's DOS field), owner 0, mode 0644 (files) or 0755 (folders), deflated at
// one fixed level; nothing of the machine, the clock or the files' own times
// reaches the archive. "" when written (atomically: a temporary file renamed
// over archive), with the counts in out; else why not, in one line, and
// nothing is written: a path that is absolute, has a ".." piece, is or passes
// through a symbolic link, is neither a file nor a folder, or does not exist;
// an archive that would pack itself; a file that changes while it is read.
std::string pack_zip(const std::string &archive, const std::vector<std::string> &paths, pack_result *out);
