// Parts of a setup list for the Windows-side tests (parts.h).
#include <string.h>
#include "net/sha256.h"
#include "support/parts.h"

setup_part make_part(const char *dir, const char *from, const char *to, const char *url, char fill)
{
    setup_part p;
    memset(&p, 0, sizeof p);
    // Only 64 characters are filled; the clearing above leaves the zero that ends the string.
    memset(p.sha256, fill, 64);
    strcpy(p.dir, dir);
    strcpy(p.rename_from, from);
    strcpy(p.rename_to, to);
    strcpy(p.url, url);
    return p;
}

const char k_part_url[] = "https://releases.example/o/r/releases/download/1.0/p.zip";

std::string sha256_of(const std::string &bytes)
{
    sha256_state s;
    sha256_begin(&s);
    // The length goes in as a DWORD, so bytes must be shorter than 4 GiB.
    sha256_add(&s, bytes.data(), (DWORD)bytes.size());
    char out[k_sha256_text];
    sha256_end(&s, out);
    return out;
}

setup_part part_of(const std::string &whole)
{
    setup_part part;
    // dir and both rename fields stay empty strings; a test that needs them must set them itself.
    memset(&part, 0, sizeof part);
    strcpy(part.url, k_part_url);
    part.size = whole.size();
    strcpy(part.sha256, sha256_of(whole).c_str());
    return part;
}
