// The reader and the writer of the record of lent folders (text/lent_text.h).
#include "text/lent_text.h"
#include <stdio.h>
#include <string.h>
#include "text/parse.h"

int lent_record_read(const char *text, size_t len, lent_record *r)
{
    memset(r, 0, sizeof *r);
    // The fields are checked and used as C strings, so a NUL inside the text would hide whatever
    // follows it.
    if (len >= k_lent_bytes || memchr(text, 0, len))
        return 0;
    const char *at = text, *end = text + len;
    for (int line = 0; at < end; line++) {
        const char *start;
        size_t n;
        if (!take_line(&at, end, &start, &n))
            return 0;
        if (line < 2) {
            char *tag = line == 0 ? r->from : r->to;
            if (n >= k_tag_bytes)
                return 0;
            memcpy(tag, start, n);
            tag[n] = 0;
            if (!tag_name_ok(tag))
                return 0;
            continue;
        }
        const char *space = (const char *)memchr(start, ' ', n);
        // The space must stand at index 64, which also proves that 64 characters exist before
        // hex64_at reads them. The count test keeps the array index below in range.
        if (!space || r->count == k_max_parts || space - start != 64 || !hex64_at(start))
            return 0;
        // n is at least 65 here, so this cannot wrap; a folder of length 0 becomes an empty
        // string, which list_name_ok refuses.
        size_t folder_len = n - 65;
        char *folder = r->folder[r->count];
        if (folder_len >= k_path_chars)
            return 0;
        memcpy(folder, space + 1, folder_len);
        folder[folder_len] = 0;
        if (!list_name_ok(folder, 1))
            return 0;
        memcpy(r->sha256[r->count], start, 64);
        r->sha256[r->count][64] = 0;
        r->count++;
    }
    // The tags start zeroed, so a text with fewer than two lines fails here. A record without
    // folders passes.
    return r->from[0] && r->to[0];
}

int lent_record_form(const lent_record *r, char *out, size_t cap)
{
    int len = snprintf(out, cap, "%s\n%s\n", r->from, r->to);
    // snprintf returns the length it wanted, so len can reach cap; stopping then keeps cap - len
    // from wrapping.
    for (unsigned i = 0; i < r->count && len >= 0 && (size_t)len < cap; i++)
        len += snprintf(out + len, cap - (size_t)len, "%s %s\n", r->sha256[i], r->folder[i]);
    return len >= 0 && (size_t)len < cap ? len : -1;
}
