// Launching: the check that an installed Builder is complete and its start
// without installing.
#pragma once
#include <windows.h>
#include "sizes.h"

// The files a complete Builder folder holds beside VelmorinBuilder.exe.
extern const wchar_t *const required[12];

// Starts the current version's Builder of g_home with args (the setup's own
// less "--portable"), without a network: 1 when it started; 0 when there is
// no home, no valid current.txt, no complete Builder or the start failed (the
// caller goes on).
// Ends the run only where home_path does (a portable home's path that does
// not fit). Main thread.
int launch_installed(const wchar_t *args);
// 1 when the program and every required file beside it exist as files of at
// least one byte, and all their paths fit; else 0. Any thread.
int builder_ready(const wchar_t *exe);
