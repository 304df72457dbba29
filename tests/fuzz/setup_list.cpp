// The setup list reader and its checks, over any bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>
#include "install/setup_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    static setup_list list;
    parse_setup_list(text.data(), &list);
    if (list.part_count > 16 || strlen(list.tag) > 127 || strlen(list.run) > 259)
        __builtin_trap();
    check_setup_list(&list, "");
    check_setup_list(&list, "1.0");
    for (unsigned i = 0; i < list.part_count; i++) {
        list_name_ok(list.parts[i].dir, 1);
        list_name_ok(list.parts[i].rename_to, 0);
    }
    return 0;
}
