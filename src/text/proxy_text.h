// The proxy Windows names for this user, as its settings spell it: one
// "host:port" for every scheme, or a list of "scheme=host:port" entries
// (separated by ';' or spaces, each perhaps with "http://" before the host).
// Outside input (the user's registry, a configuration script's answer): no
// windows.h, so this also builds natively for fuzzing. Pure functions of their
// arguments: any thread, and none ends the run.
#pragma once
#include <stddef.h>

// The proxy an https request goes through in list: its "https=" entry, else
// its first entry without a scheme, as "host:port" (":80", WinHTTP's default,
// added when the entry names no port). 1 with it in out (cap bytes with the
// 0); 0 when the list names none for https (it goes direct), when an entry
// is malformed, or when the name does not fit.
int proxy_for_https(const char *list, char *out, size_t cap);
