// The Builder home: discovery (explicit, portable marker, game-launcher
// pointer file, per-user fall-back), the marker and pointer formats, path
// normalisation and the forming of paths under the home.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <windows.h>

struct vb_home {
    wchar_t path[260];
    int portable;
};

extern vb_home g_home;

int vb_home_join(wchar_t *dst, size_t cap, const wchar_t *a, const wchar_t *b);
int vb_home_full(wchar_t dst[260], const wchar_t *path);
int vb_home_parent(wchar_t *path);
int vb_home_bytes(const wchar_t *file, unsigned char *buf, size_t cap, size_t *count);
int vb_home_marked(const wchar_t *folder);
int vb_home_discover(vb_home *out, const wchar_t *explicit_home, const wchar_t *exe_path,
                     const wchar_t *fallback, int game_launcher);
int home_path(wchar_t buf[260], const wchar_t *fmt, ...);
int home_vpath(wchar_t buf[260], const wchar_t *fmt, va_list args);
void mkdirs(const wchar_t *path);
