// The readers of what a server says about a download it may continue, and of
// the record kept beside a partial download. The input is split at its first
// NUL: before it a header value (a Content-Range, an entity tag, a date), after
// it a record's text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include "text/resume_text.h"

// What goes into an If-Range header must be one header's worth of printable
// ASCII: anything else could end the header and add one.
static void must_be_header_text(const char *text)
{
    size_t n = strlen(text);
    if (n == 0 || n > 255 || strncmp(text, "W/", 2) == 0)
        __builtin_trap();
    for (size_t i = 0; i < n; i++)
        if (text[i] < 0x20 || text[i] > 0x7e)
            __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    size_t nul = in.find('\0');
    std::string header = in.substr(0, nul);
    std::string record = nul == std::string::npos ? std::string() : in.substr(nul + 1);

    unsigned long long first, last, total;
    if (content_range_read(header.c_str(), &first, &last, &total) && !(first <= last && last < total))
        __builtin_trap();
    // A continuation never takes more than the rest of a part of the size
    // expected, or of 4 GiB.
    for (unsigned long long expected : {0ULL, 200ULL}) {
        unsigned long long body = range_continues(header.c_str(), 100, expected, 1ULL << 32);
        if (body && (body + 100 > (expected ? expected : 1ULL << 32)))
            __builtin_trap();
    }
    // A range in the middle is exactly the bytes asked for, or nothing.
    if (content_range_read(header.c_str(), &first, &last, &total) && last + 1 != 0) {
        unsigned long long body = range_is(header.c_str(), first, last + 1, total);
        if (body != last + 1 - first || range_is(header.c_str(), first, last + 1, total + 1) != 0 ||
            (first > 0 && range_is(header.c_str(), first - 1, last + 1, total) != 0))
            __builtin_trap();
    }
    char chosen[k_validator_bytes];
    choose_validator(header.c_str(), record.c_str(), chosen);
    if (chosen[0])
        must_be_header_text(chosen);
    if (validator_ok(header.c_str()))
        must_be_header_text(header.c_str());

    char validator[k_validator_bytes], url[k_url_bytes];
    if (resume_record_read(record.data(), record.size(), validator, url)) {
        must_be_header_text(validator);
        // A record is read only when it is exactly what the setup writes.
        char again[k_validator_bytes + k_url_bytes + 2];
        int n = resume_record_form(validator, url, again, sizeof again);
        if (n < 0 || (size_t)n != record.size() || memcmp(again, record.data(), record.size()) != 0)
            __builtin_trap();
    }
    return 0;
}
