// The archives an earlier install kept in downloads, as a store of pieces
// (text/piece_map.h) that an update can take instead of fetching them. A
// kept archive is only a candidate: the files in downloads may have been
// changed by anything since, so a piece is used only once the bytes read
// match its SHA-256 (read_piece). Worker thread; nothing here ends the run.
#pragma once
#include <windows.h>
#include "base/handles.h"
#include "base/sizes.h"
#include "text/piece_map.h"

// More kept archives than one version's parts are not looked at.
constexpr unsigned k_kept_max_archives = 32;

struct kept_piece {
    char sha256[k_sha256_text];
    unsigned archive; // index into the store's archives
    unsigned length;
    unsigned long long offset;
};

// 1 when downloads holds a file named as a kept archive ("<sha256>.zip").
int any_kept_archive(const wchar_t *downloads);

class kept_store
{
  public:
    kept_store() = default;
    ~kept_store();
    kept_store(const kept_store &) = delete;
    kept_store &operator=(const kept_store &) = delete;

    // Indexes every "<sha256>.zip" in downloads but the one of skip_sha (the
    // archive being made): by the map kept beside it ("<archive>.map") when
    // that map describes exactly this file (its name's checksum and its
    // size), else by cutting the file as the release tool does. A file that
    // cannot be opened or read is left out. Gives the pieces indexed.
    size_t index(const wchar_t *downloads, const char *skip_sha);
    // A kept piece with this checksum and length, or NULL (after index).
    const kept_piece *find(const char *sha256, unsigned length) const;
    // Reads the piece into buf (at least its length) and checks its bytes
    // against its checksum: 1 when they match, else 0 (changed on disk, or
    // not readable).
    int read_piece(const kept_piece *piece, unsigned char *buf) const;
    // The kept archive's path, for the log.
    const wchar_t *path(unsigned archive) const
    {
        return paths_[archive];
    }

  private:
    int add(const char *sha256, unsigned archive, unsigned long long offset, unsigned length);
    int add_from_map(const wchar_t *map, const char *sha256, unsigned long long size, unsigned archive);
    int add_by_cutting(unsigned archive);

    wchar_t paths_[k_kept_max_archives][k_path_chars];
    unique_handle files_[k_kept_max_archives];
    unsigned archives_ = 0;
    kept_piece *pieces_ = nullptr;
    size_t count_ = 0, cap_ = 0;
};
