// Release server access: one HTTPS GET into memory or into a hashed file, the
// setup list's address and the resolution of release links through the API.
#pragma once
#include <stddef.h>
#include <windows.h>
#include <bcrypt.h>

// The release server: scheme and host, no trailing slash (a build setting).
extern const char k_origin[];

typedef int (*http_sink)(void *ctx, const unsigned char *data, DWORD len);

struct mem_buf {
    char *data;
    size_t len;
    size_t cap;
};

struct hashed_file {
    HANDLE file;
    BCRYPT_HASH_HANDLE hash;
};

extern DWORD g_http_status;

int http_get(const char *url, http_sink sink, void *ctx, unsigned long long expected, const wchar_t *accept);
int mem_sink(void *ctx, const unsigned char *data, DWORD len);
int file_sink(void *ctx, const unsigned char *data, DWORD len);

int manifest_url(void);
extern char manifest_url_u[1024];

int api_link_for(const char *link, char out[1024]);
int api_asset_url(const char *repo, const char *tag, const char *file, char out[1024]);
