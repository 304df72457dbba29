// Finding the Builder home (home.h): the explicit folder, the portable
// marker, the game launcher's pointer file and the per-user fall-back.
#include <string.h>
#include <wchar.h>
#include "base/files.h"
#include "base/text.h"
#include "home/home.h"
#include "text/home_text.h"

// The game launcher's files beside the game.
static const wchar_t k_pointer_name[] = L".velmorin_builder_home";
static const wchar_t k_version_name[] = L"velmorin_version.txt";

static int sep(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

static int ascii_letter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

static const char16_t *u16(const wchar_t *s)
{
    return reinterpret_cast<const char16_t *>(s);
}

// Only plain absolute forms: a drive with a separator, or \\server\share.
// Relative and drive-relative paths would depend on the current folder, and
// device or extended-length prefixes bypass the normalisation below.
static int absolute_form(const wchar_t *p)
{
    if (ascii_letter(p[0]) && p[1] == L':' && sep(p[2]))
        return 1;
    if (!sep(p[0]) || !sep(p[1]))
        return 0;
    const wchar_t *s = p + 2;
    if (!*s || sep(*s) || *s == L'.' || *s == L'?')
        return 0;
    while (*s && !sep(*s))
        s++;
    if (!*s)
        return 0;
    s++;
    return *s && !sep(*s);
}

int vb_home_full(wchar_t dst[k_path_chars], const wchar_t *path)
{
    if (!path || !path[0] || !absolute_form(path))
        return 0;
    wchar_t full[k_path_chars];
    DWORD n = GetFullPathNameW(path, k_path_chars, full, NULL);
    if (n == 0 || n >= k_path_chars)
        return 0;
    while (n > 3 && sep(full[n - 1]))
        full[--n] = 0;
    memcpy(dst, full, (n + 1) * sizeof(wchar_t));
    return 1;
}

int vb_home_parent(wchar_t *path)
{
    if (text_is_drive_root(u16(path)) || text_is_share_root(u16(path)))
        return 0;
    wchar_t *last = wcsrchr(path, L'\\');
    if (!last)
        return 0;
    if (last == path + 2 && path[1] == L':')
        last[1] = 0;
    else
        *last = 0;
    return 1;
}

// 1 when the bytes could be a marker that another setup is still writing:
// a beginning of its text, or a file opened without sharing.
static int marker_in_writing(int read, const unsigned char *bytes, size_t n, DWORD error)
{
    if (read < 0)
        return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    return read == 1 && n < sizeof VB_MARKER_TEXT - 1 && memcmp(bytes, VB_MARKER_TEXT, n) == 0;
}

int vb_home_marked(const wchar_t *folder)
{
    if (wcslen(folder) > room_for(L"" VB_MARKER_NAME))
        return -1;
    wchar_t file[k_path_chars];
    if (!path_join(file, ARRAYSIZE(file), folder, L"" VB_MARKER_NAME))
        return -1;
    unsigned char bytes[36];
    size_t n = 0;
    int r = 0;
    // Another setup that creates the same home may be writing the marker
    // right now: give it a moment (20 x 50 ms) before calling the marker bad.
    while_busy(20, 50, [&] {
        n = 0;
        r = read_small_file(file, bytes, sizeof bytes, &n);
        return marker_in_writing(r, bytes, n, GetLastError()) ? -1 : 1;
    });
    if (r != 1)
        return r;
    if (marker_bytes_ok(bytes, n) != 1)
        return -1;
    // A marker at the root of a drive or share would make the whole drive a
    // Builder home that the setup cleans up: refuse it.
    if (text_is_drive_root(u16(folder)) || text_is_share_root(u16(folder)))
        return -1;
    return 1;
}

// The game launcher's pointer file: its outcome is final once it exists.
// Gives 1 with the home in out, 0 on any breach, -1 when there is no file.
static int pointer_home(vb_home *out, const wchar_t *exe_folder)
{
    wchar_t file[k_path_chars];
    if (!path_join(file, ARRAYSIZE(file), exe_folder, k_pointer_name))
        return 0;
    unsigned char bytes[k_pointer_read];
    size_t n = 0;
    int r = read_small_file(file, bytes, sizeof bytes, &n);
    if (r == 0)
        return -1;
    if (r < 0)
        return 0;
    char16_t rel[k_path_chars];
    if (!pointer_bytes_path(bytes, n, rel))
        return 0;
    // The folder and the relative path may each be a whole path long; only
    // the normalised result must fit.
    wchar_t joined[2 * k_path_chars + 1];
    wchar_t full[k_path_chars];
    if (!path_join(joined, ARRAYSIZE(joined), exe_folder, reinterpret_cast<const wchar_t *>(rel)) ||
        !vb_home_full(full, joined))
        return 0;
    if (vb_home_marked(full) != 1)
        return 0;
    memcpy(out->path, full, sizeof full);
    out->portable = 1;
    out->how = "found by the game's pointer file";
    return 1;
}

static int builder_local(const wchar_t *exe_folder)
{
    wchar_t file[k_path_chars];
    if (!path_join(file, ARRAYSIZE(file), exe_folder, k_version_name))
        return -1;
    unsigned char bytes[k_version_bytes];
    size_t n = 0;
    int r = read_small_file(file, bytes, sizeof bytes, &n);
    if (r <= 0)
        return r;
    return version_bytes_builder_local(bytes, n);
}

static int found(vb_home *out, const wchar_t *path, int portable, const char *how)
{
    wcscpy_s(out->path, ARRAYSIZE(out->path), path);
    out->portable = portable;
    out->how = how;
    return 1;
}

static int discover(vb_home *out, const wchar_t *explicit_home, const wchar_t *exe_path, const wchar_t *fallback,
                    int game_launcher)
{
    wchar_t path[k_path_chars];
    if (explicit_home && explicit_home[0]) {
        if (!vb_home_full(path, explicit_home))
            return 0;
        int marked = vb_home_marked(path);
        return marked >= 0 && found(out, path, marked, "named by VELMORIN_SETUP_BASE");
    }
    wchar_t exe_folder[k_path_chars];
    if (!vb_home_full(exe_folder, exe_path) || !vb_home_parent(exe_folder))
        return 0;
    size_t folder_len = wcslen(exe_folder);
    if (game_launcher) {
        if (folder_len > room_for(k_pointer_name))
            return 0;
        int r = pointer_home(out, exe_folder);
        if (r >= 0)
            return r;
        if (folder_len > room_for(k_version_name) || builder_local(exe_folder) != 0)
            return 0;
    }
    wcscpy_s(path, ARRAYSIZE(path), exe_folder);
    for (int level = 0; level < 4; level++) {
        int marked = vb_home_marked(path);
        if (marked < 0)
            return 0;
        if (marked == 1)
            return found(out, path, 1, "found by its marker in the setup's folder or above");
        if (!vb_home_parent(path))
            break;
    }
    if (!game_launcher && folder_len <= room_for(L"VelmorinBuilder")) {
        path_join(path, ARRAYSIZE(path), exe_folder, L"VelmorinBuilder");
        int marked = vb_home_marked(path);
        if (marked < 0)
            return 0;
        if (marked == 1)
            return found(out, path, 1, "found by its marker in VelmorinBuilder beside the setup");
    }
    return fallback && vb_home_full(path, fallback) && found(out, path, 0, "the setup's own folder in the user's profile");
}

int vb_home_discover(vb_home *out, const wchar_t *explicit_home, const wchar_t *exe_path, const wchar_t *fallback,
                     int game_launcher)
{
    memset(out, 0, sizeof *out);
    if (discover(out, explicit_home, exe_path, fallback, game_launcher)) {
        // The per-user folder is the setup's own, however it was found (a
        // Builder started by the setup finds it through VELMORIN_SETUP_BASE).
        wchar_t own[k_path_chars];
        out->by_hand = !(fallback && vb_home_full(own, fallback) &&
                         CompareStringOrdinal(own, -1, out->path, -1, TRUE) == CSTR_EQUAL);
        return 1;
    }
    memset(out, 0, sizeof *out);
    return 0;
}
