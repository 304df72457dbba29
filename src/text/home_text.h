// Checks of the small files that steer home discovery. They decide over bytes
// that come from outside, so they include no windows.h and also build natively
// (fuzzing, release tooling). Wide text is UTF-16 as char16_t here; on Windows
// it is the same as wchar_t. Pure functions: any thread, none ends the run.
#pragma once
#include <stddef.h>
#include "base/sizes.h"
#include "text/home_names.h"

#define VB_MARKER_TEXT "Velmorin Builder portable home v1"
#define VB_MARKER_WRITTEN VB_MARKER_TEXT "\n"

// A pointer file holds at most 780 bytes: a relative path of 259 characters
// at three UTF-8 bytes each, and a line end. It is read with a little more
// room, so that a longer file shows as one.
constexpr size_t k_pointer_bytes = 780;
constexpr size_t k_pointer_read = 783;
// Of a game's version file only the first 2047 bytes count.
constexpr size_t k_version_bytes = 2047;

// 1 when the bytes are the marker text followed by 0 to 2 CR/LF bytes, else -1.
int marker_bytes_ok(const unsigned char *b, size_t n);
// 1 and the relative path (UTF-16, terminated) when the pointer file is valid; else 0.
int pointer_bytes_path(const unsigned char *b, size_t n, char16_t out[k_path_chars]);
// 1 when the version file text holds a "builder_local=1" line.
int version_bytes_builder_local(const unsigned char *b, size_t n);
// 1 for a drive root ("C:\") or a UNC share root ("\\srv\share").
int text_is_drive_root(const char16_t *p);
int text_is_share_root(const char16_t *p);
