// The readers of the command line, and the tag rules of "--tag". Outside
// input: no windows.h, so that they also build natively for fuzzing. Pure
// functions: none ends the run.
#pragma once
#include "base/options.h"
#include "base/sizes.h"

// Reads the line (cut to 2047 characters) into out.
void read_options(const char16_t *line, setup_options *out);

// Takes a leading "--portable" (or the same in double quotes) and the blanks
// after it off the line: 1 when it was there.
int portable_option(char16_t *cmdline);
// 1 when the first word (after spaces) is the word, followed by the end or a space.
int first_word_is(const char16_t *cmdline, const char16_t *word);
// The folder after "--play": quoted up to the next quote, or up to the next
// space; at most 259 characters.
void play_folder(const char16_t *after_play, char16_t folder[k_path_chars]);

// The tag rules of "--tag": reads the tag after the first "--tag " in the
// command line: -1 when there is no such option, 0 when a taken character is
// outside [A-Za-z0-9._-], 1 with the tag (possibly empty, at most 127
// characters) in out.
int tag_option(const char16_t *cmdline, char out[k_tag_bytes]);
// The tag given with "--tag ", or "" when there is none or it is malformed.
void wanted_tag(const char16_t *cmdline, char out[k_tag_bytes]);
