// Reading a part archive's end and central directory from disk to learn
// what it unpacks to (zip_size.h); zip_text decides over the bytes.
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include "base/file_open.h"
#include "base/handles.h"
#include "install/zip_size.h"

// n bytes from offset at, all of them: a short read is a failed read.
static int read_at(HANDLE h, unsigned long long at, unsigned char *buf, size_t n)
{
    LARGE_INTEGER to;
    to.QuadPart = (LONGLONG)at;
    if (!SetFilePointerEx(h, to, NULL, FILE_BEGIN))
        return 0;
    size_t got = 0;
    while (got < n) {
        DWORD want = (DWORD)(n - got > (1u << 20) ? (1u << 20) : n - got), read = 0;
        if (!ReadFile(h, buf + got, want, &read, NULL) || read == 0)
            return 0;
        got += read;
    }
    return 1;
}

// Reads the directory the tail names and sums it.
static int sum_from(HANDLE h, const zip_directory *dir, zip_extent *out)
{
    if (dir->size > k_zip_directory_max_bytes)
        return 0;
    if (dir->size == 0)
        return zip_sum_directory(NULL, 0, dir->entries, out);
    unsigned char *buf = (unsigned char *)malloc((size_t)dir->size);
    if (!buf)
        return 0;
    int ok =
        read_at(h, dir->offset, buf, (size_t)dir->size) && zip_sum_directory(buf, (size_t)dir->size, dir->entries, out);
    free(buf);
    return ok;
}

int archive_unpacked(const wchar_t *archive, zip_extent *out)
{
    memset(out, 0, sizeof *out);
    unique_handle h(open_read(archive, 0));
    LARGE_INTEGER size;
    if (!h.valid() || GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileSizeEx(h.get(), &size) || size.QuadPart < 0)
        return 0;
    unsigned long long file_size = (unsigned long long)size.QuadPart;
    size_t tail_len = file_size < k_zip_tail_bytes ? (size_t)file_size : k_zip_tail_bytes;
    // The tail is 64 KiB: on the heap, not on a worker thread's stack.
    unsigned char *tail = (unsigned char *)malloc(tail_len ? tail_len : 1);
    if (!tail)
        return 0;
    zip_directory dir;
    int ok =
        read_at(h.get(), file_size - tail_len, tail, tail_len) && zip_find_directory(tail, tail_len, file_size, &dir);
    free(tail);
    if (ok)
        ok = sum_from(h.get(), &dir, out);
    if (!ok)
        memset(out, 0, sizeof *out);
    return ok;
}
