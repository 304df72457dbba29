// Setup lists as text for the tests of their reader and of the names in them.
#pragma once
#include <string>
#include "text/setup_list.h"

// A checksum of 64 hex digits that no other part of a test has.
extern const std::string H1;
// A part line with that checksum and the rest of the line.
std::string part_line(const std::string &sha, const std::string &rest = "12 . - - https://h/p1.zip");
// The list that text reads as.
setup_list parse(std::string text);
// An empty list of that tag (the records and the publication read the tag
// alone).
setup_list list_tagged(const char *tag);
