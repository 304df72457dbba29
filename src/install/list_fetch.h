// The setup list of the release: fetched with its retries, and read and
// checked. Worker thread; neither ends the run.
#pragma once
#include "base/result.h"
#include "text/setup_list.h"
#include "net/net.h"

// Fetches the setup list (its address as manifest_url forms it for tag) into
// buf, with retries: from its own address, and
// through the release API when the server failed or did not answer. Fails
// with the user's message: no answer, a refusal, a server failing every
// attempt or asking to come back later, a secure connection that could not
// be checked.
result fetch_setup_list(mem_buf *buf, const char *tag);
// Parses and checks the list's text (cut at its line ends); fails for a list
// that is unreadable, has a refused name or another tag than the one wanted
// (from "--tag"; "" for any).
result read_setup_list(char *text, setup_list *list, const char *wanted);

// The message of a list whose names this setup refuses.
extern const wchar_t k_bad_name[];
