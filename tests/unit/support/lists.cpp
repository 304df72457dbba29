// Setup lists as text for the tests (lists.h).
#include <string.h>
#include <vector>
#include "support/lists.h"

const std::string H1 = std::string(64, 'a');

std::string part_line(const std::string &sha, const std::string &rest)
{
    return "part " + sha + " " + rest;
}

setup_list parse(std::string text)
{
    // The list is not cleared here, so what it holds rests on parse_setup_list.
    setup_list list;
    std::vector<char> buf(text.begin(), text.end());
    // parse_setup_list gets a writable pointer and no length, so the copy needs a closing zero.
    buf.push_back(0);
    parse_setup_list(buf.data(), &list);
    return list;
}

setup_list list_tagged(const char *tag)
{
    setup_list list;
    memset(&list, 0, sizeof list);
    strcpy(list.tag, tag);
    return list;
}
