// The command-line readers: the options record, the portable option, the first word, the play
// folder, the tag option and the tag rules, over any UTF-16 text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>
#include "text/cmdline_text.h"
#include "text/names_text.h"
#include "text/release_text.h"

// A tag goes into the setup list's address unencoded and names a version
// folder: only letters, digits, '.', '_' and '-', at most 127 bytes.
static void must_be_tag_text(const char *tag)
{
    size_t n = strlen(tag);
    if (n > 127)
        __builtin_trap();
    for (size_t i = 0; i < n; i++) {
        char c = tag[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t n = size / 2;
    if (n > 2047)
        n = 2047;
    std::vector<char16_t> line(n + 1, 0);
    memcpy(line.data(), data, n * 2);
    line[n] = 0;
    portable_option(line.data());
    if (first_word_is(line.data(), u"--play")) {
        char16_t folder[260];
        play_folder(line.data(), folder);
    }
    first_word_is(line.data(), u"--cli");
    char tag[128];
    if (tag_option(line.data(), tag) == 1) {
        must_be_tag_text(tag);
        dev_build_tag(tag);
        char url[1024];
        list_url_for_tag("https://releases.example", tag, url);
    }
    wanted_tag(line.data(), tag);
    must_be_tag_text(tag);
    list_name_ok(tag, 0);
    // The options record: its tag is a tag, and the Builder's arguments are
    // the line's, less one "--repair" at most.
    static setup_options opt;
    read_options(line.data(), &opt);
    must_be_tag_text(opt.tag);
    size_t args = 0, builder = 0;
    while (opt.args[args])
        args++;
    while (opt.builder_args[builder])
        builder++;
    if (args > 2047 || builder != args - (opt.repair ? 8 : 0))
        __builtin_trap();
    return 0;
}
