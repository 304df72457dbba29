// The record of the folders a version lent to an update (lent.cpp keeps it
// in the version folder). A file of the home, so outside input: no
// windows.h, and it also builds natively for fuzzing. Pure functions, any
// thread; none ends the run.
#pragma once
#include <stddef.h>
#include "base/sizes.h"
#include "text/setup_list.h"

// The record's text: the lending version's tag, the borrowing tag, then one
// line "<sha256> <folder>" per folder lent (folder relative to the version,
// with backslashes), each line ended by a line feed.
constexpr unsigned k_lent_bytes = 8192;

struct lent_record {
    char from[k_tag_bytes];
    char to[k_tag_bytes];
    unsigned count;
    char sha256[k_max_parts][k_sha256_text];
    char folder[k_max_parts][k_path_chars];
};

// 1 with r filled when the text is a record exactly as lent_record_form
// writes it, with tags that name versions (tag_name_ok), checksums of 64
// lower-case hex digits and folders a setup list may name (list_name_ok);
// else 0.
int lent_record_read(const char *text, size_t len, lent_record *r);
// The record's text into out (cap bytes, terminated): its length, or -1
// when it does not fit.
int lent_record_form(const lent_record *r, char *out, size_t cap);
