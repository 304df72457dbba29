// The run's options: what the command line asked for. The entry reads them
// (text/cmdline_text.h) and every mode and step below it takes them from
// here. Plain C++, no windows.h: the command line's reader also builds
// natively.
#pragma once
#include "base/sizes.h"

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
