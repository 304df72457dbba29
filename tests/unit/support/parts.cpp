#include <string.h>
#include "support/parts.h"

setup_part make_part(const char *dir, const char *from, const char *to, const char *url, char fill)
{
    setup_part p;
    memset(&p, 0, sizeof p);
    memset(p.sha256, fill, 64);
    strcpy(p.dir, dir);
    strcpy(p.rename_from, from);
    strcpy(p.rename_to, to);
    strcpy(p.url, url);
    return p;
}
