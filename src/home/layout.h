// What the install run and the start of an installed Builder both read in a
// Builder home: the version records and the Builder's required files. Both
// use this; neither calls the other.
#pragma once
#include <windows.h>
#include "base/sizes.h"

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

// The version folder's record of the signing time of the list it was
// installed from, written after its publication, before current.txt names it.
extern const wchar_t k_signed_record[];
