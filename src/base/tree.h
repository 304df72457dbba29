// Folder trees: deleting one (rmtree), writing one to the disk (flush_tree),
// copying one that holds no links (copy_part_tree) and finding a link on the
// way into one (link_on_way). None follows a link, and the walks that delete
// and flush work on the extended-length form of the path (\\?\...), so that a
// tree whose paths pass 259 characters still goes. Worker thread (the walks
// share one buffer); none of these fails the run.
#pragma once
#include <windows.h>

// 1 for the listing's "." and "..".
int is_dots(const wchar_t *name);
// Deletes a file of a tree by its name alone (a link to a file, or a second
// name of one, loses that name; its target stays whole), a read-only one
// past 259 characters included. Failures are skipped.
void delete_tree_file(const wchar_t *path);
// Deletes a folder tree, never following links; a path that is no folder is
// left alone. Failures are skipped.
void rmtree(const wchar_t *path);
// Writes every file of the tree that the system still caches to the disk.
void flush_tree(const wchar_t *path);
// 1 when path does not lie under base, or when base or a folder on the way
// from it to path (path included) is a link (a junction or symbolic link),
// which would carry a move or an unpack elsewhere; 0 when the way is plain.
// Pieces that do not exist yet are plain.
int link_on_way(const wchar_t *base, const wchar_t *path);
// Copies a folder tree that holds no links: 1, or 0 (the copy may be partial).
int copy_part_tree(const wchar_t *from, const wchar_t *to);
