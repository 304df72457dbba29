#include <stdio.h>
#include <string.h>
#include "app/app.h"
#include "home/home.h"
#include "install/install.h"

void read_record(const wchar_t *path, char out[128])
{
    out[0] = 0;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD got = 0;
    if (!ReadFile(h, out, 127, &got, NULL))
        got = 0;
    CloseHandle(h);
    out[got] = 0;
    out[strcspn(out, "\r\n")] = 0;
}

void write_record(const wchar_t *path, const char *text)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD done;
    WriteFile(h, text, (DWORD)strlen(text), &done, NULL);
    CloseHandle(h);
}

int part_folder(const setup_part *part, wchar_t out[260])
{
    static const char *const kinds[] = {"python", "emsdk", "cpm", "third_party", "wgpu-native"};
    char folder[520];
    if (strcmp(part->rename_to, "-") == 0 || strcmp(part->dir, ".") == 0) {
        const char *slash = strrchr(part->url, '/');
        const char *name = slash ? slash + 1 : part->url;
        int found = 0;
        for (const char *kind : kinds) {
            char prefix[64];
            snprintf(prefix, sizeof prefix, "VelmorinBuilder-%s-", kind);
            if (strncmp(name, prefix, strlen(prefix)) == 0) {
                snprintf(folder, sizeof folder, "VelmorinBuilder\\tools\\%s", kind);
                found = 1;
                break;
            }
        }
        if (!found)
            return 0;
    } else if (snprintf(folder, sizeof folder, "%s\\%s", part->dir, part->rename_to) > 259) {
        return 0;
    }
    for (char *p = folder; *p; p++)
        if (*p == '/')
            *p = '\\';
    return MultiByteToWideChar(CP_UTF8, 0, folder, -1, out, 260) > 0;
}

void write_parts(const wchar_t *version, const setup_part *parts, unsigned count)
{
    wchar_t path[260];
    need_path(path, L"%ls\\parts.txt", version);
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return;
    for (unsigned i = 0; i < count; i++) {
        wchar_t folder[260];
        if (!part_folder(&parts[i], folder))
            continue;
        char line[128];
        int n = snprintf(line, sizeof line, "%s\n", parts[i].sha256);
        DWORD done;
        WriteFile(h, line, (DWORD)n, &done, NULL);
    }
    CloseHandle(h);
}

void update_records(const wchar_t *versions, const wchar_t *version, const setup_list *list)
{
    wchar_t path[260];
    need_path(path, L"%ls\\parts.txt", version);
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
        write_parts(version, list->parts, list->part_count);
    wchar_t current_path[260];
    wchar_t previous_path[260];
    need_path(current_path, L"%ls\\current.txt", versions);
    need_path(previous_path, L"%ls\\previous.txt", versions);
    char current[128];
    read_record(current_path, current);
    if (strcmp(current, list->tag) == 0)
        return;
    if (current[0])
        write_record(previous_path, current);
    write_record(current_path, list->tag);
}
