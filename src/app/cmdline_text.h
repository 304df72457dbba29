// The readers of the command line. Outside input: no windows.h, so that they
// also build natively for fuzzing. Pure functions: none ends the run.
#pragma once
#include "sizes.h"

// What the command line asks for, read once by the entry (read_options) and
// handed to the worker; nothing reads the line itself afterwards.
struct setup_options {
    int portable; // a leading "--portable" (taken off the line)
    int play;     // the first word is "--play"
    int headless; // the first word is "--cli"
    int launch;   // "--launch" anywhere
    int dashes;   // "--" anywhere: a game's launcher then acts as the setup
    int repair;   // "--repair" anywhere
    // The tag "--tag " names when it is well formed, else "".
    char tag[k_tag_bytes];
    // The line less the portable option: what --launch hands the Builder.
    char16_t args[k_cmdline_chars];
    // The same less the first "--repair" (its blanks stay): what an install
    // hands the Builder it started.
    char16_t builder_args[k_cmdline_chars];
};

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
