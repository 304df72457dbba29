// The layout of a Builder home, which the install run and the start of an
// installed Builder share (neither calls the other): the paths of everything
// the setup keeps there (the names are home_names.h's), the version records
// and the Builder's required files.
#pragma once
#include <windows.h>
#include "base/result.h"
#include "base/sizes.h"
#include "text/home_names.h"

// The home's paths that a run uses throughout, formed once (lay_out_home).
// The paths inside them are formed when a step needs them, so that a path
// too long fails the step that needs it, after what comes before it (the
// list's fetch, say) has had its say.
struct home_layout {
    int portable;                    // the home's kind decides the message of a path too long
    wchar_t home[k_path_chars];      // the home itself
    wchar_t downloads[k_path_chars]; // home\downloads
    wchar_t versions[k_path_chars];  // home\versions
    wchar_t lock[k_path_chars];      // home\.velmorin-lock
};
// Forms the layout of the home (a path as vb_home_full gives it), in this
// order: ok, or the failure of the first path that does not fit
// (path_too_long).
result lay_out_home(const wchar_t *home, int portable, home_layout *out);
// versions\<tag>, and its staging folder versions\<tag>.part.
result version_path(const home_layout *layout, const wchar_t *tag, wchar_t out[k_path_chars]);
result staging_path(const home_layout *layout, const wchar_t *tag, wchar_t out[k_path_chars]);
// A file or folder in a version (installed.txt, parts.txt, the Builder...).
result in_version(const home_layout *layout, const wchar_t *version, const wchar_t *name, wchar_t out[k_path_chars]);
// The archive of the part with this checksum (hex) in downloads, and the
// partial download and its record beside it.
result archive_path(const home_layout *layout, const wchar_t *sha256, wchar_t out[k_path_chars]);
result partial_path(const home_layout *layout, const wchar_t *archive, wchar_t out[k_path_chars]);
result resume_path(const home_layout *layout, const wchar_t *archive, wchar_t out[k_path_chars]);
// The map of an archive's pieces kept beside it: 1, or 0 when it does not
// fit (then no map is looked at there, kept or removed: a cut path would
// name another file).
int map_path(const wchar_t *archive, wchar_t out[k_path_chars]);

// The paths in a versions folder for the steps that have no run's layout
// (the give-back after a hard stop, the start of an installed Builder): 1,
// or 0 when the path does not fit. current.txt; the folder of a tag, and
// its staging folder.
int current_record_path(const wchar_t *versions, wchar_t out[k_path_chars]);
int tag_folder(const wchar_t *versions, const char *tag, wchar_t out[k_path_chars]);
int tag_staging_folder(const wchar_t *versions, const char *tag, wchar_t out[k_path_chars]);

// Forms a path under the home; fails (path_too_long) for a path that does
// not fit, in a per-user home too: a cut path would name another file.
result need_path(int portable, wchar_t buf[k_path_chars], const wchar_t *fmt, ...);
// The failure of a path that does not fit (cut: its first 259 characters).
// A portable home has a message of its own: the user chose where it lies.
result path_too_long(int portable, const wchar_t *cut);

// 1 when the version's parts record (parts.txt) names the checksum (hex);
// 0 when it does not, or cannot be read. Any thread.
int version_has_part(const wchar_t *version, const char *sha256);
// 1 when the folder carries the setup's proof of being the version of tag:
// its installed.txt or its record of lent folders names the tag, or it holds
// the staging mark. Any thread.
int version_proven(const wchar_t *version, const char *tag);
// The tag current.txt names in the versions folder: "" when there is none,
// it cannot be read, it is no valid tag, or the folder it names does not
// carry the setup's proof (version_proven). Any thread.
void current_tag(const wchar_t *versions, char out[k_tag_bytes]);
// current_tag in its two steps, for a caller that must tell a path that
// does not fit from a version that is not there. The tag current.txt names,
// before any proof: 1 with it ("" when there is none, it cannot be read or
// it is no valid tag), or -1 with "" when the record's path does not fit.
int current_named(const wchar_t *versions, char out[k_tag_bytes]);
// Whether the tag's folder carries the setup's proof (version_proven): 1 or
// 0, or -1 when the folder's path does not fit. Any thread.
int tag_proven(const wchar_t *versions, const char *tag);

// The record's first line, at most 127 bytes; "" when it cannot be read. Any
// thread.
void read_record(const wchar_t *path, char out[k_tag_bytes]);
// The same for a record that names a version: "" unless it is a valid tag.
void read_tag_record(const wchar_t *path, char out[k_tag_bytes]);

// The files a complete Builder folder holds beside VelmorinBuilder.exe.
extern const wchar_t *const required[12];
// 1 when the program and every required file beside it exist as files of at
// least one byte, and all their paths fit; else 0. Any thread.
int builder_ready(const wchar_t *exe);

// A version's record of the folders it lent to an update that is not current
// yet (the install writes it): while it is there, the version is not whole.
extern const wchar_t k_lent_name[];
// The support log's file in the home.
extern const wchar_t k_log_name[];
// Evidence that a folder under versions is the setup's own: every folder it
// stages carries this file from its first moment until its records say so
// (update_records takes it away once parts.txt is in place).
extern const wchar_t k_staged_name[];
// The file whose presence shows a version installed (it holds the tag), and
// the record of its parts' checksums.
extern const wchar_t k_installed_name[];
extern const wchar_t k_parts_name[];

// The version folder's record of the signing time of the list it was
// installed from, written after its publication, before current.txt names it.
extern const wchar_t k_signed_record[];
