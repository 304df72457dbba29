// Launching: the check that an installed Builder is complete and its start
// without installing.
#pragma once
#include <windows.h>

extern const wchar_t *const required[12];

int launch_installed(void);
int builder_ready(const wchar_t *exe);
