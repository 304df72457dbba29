// Release server addresses and answers, as text. Outside input (API
// answers): no windows.h, so this also builds natively for fuzzing.
// Pure functions of their arguments: any thread, and none ends the run.
#pragma once
#include <stddef.h>
#include "base/sizes.h"

#define RELEASE_PROJECT "Velmorin/Velmorin"
#define RELEASE_LIST_NAME "velmorin-setup.txt"

// 1 when the tag names a development build (…-<digits>-g<hex>, "-dirty" allowed).
int dev_build_tag(const char *tag);
// The setup list's address for a tag, formatted into out: snprintf's count.
int list_url_for_tag(const char *origin, const char *tag, char out[k_url_bytes]);

// Takes a release download link apart: 1 with owner/repository, the tag (empty
// and *latest = 1 for the newest release) and the file name; 0 for any other form.
int release_link_split(const char *link, const char *origin, char repo[256], char tag[256], int *latest,
                       char file[k_path_chars]);
// The release API address for a repository and tag (latest when tag is
// NULL), formatted into out: snprintf's count.
int api_address(const char *origin, const char *repo, const char *tag, char out[k_url_bytes]);
// Finds the download address of the named file in a release API answer: 1
// with the address in out when it is found and lies on the origin, else 0.
int api_answer_asset(const char *body, size_t len, const char *file, const char *origin, char out[k_url_bytes]);

#define RELEASE_PROJECT_W L"Velmorin/Velmorin"
