// Stand-in for the programs that the setup starts: a built game
// (bin\velmorin.exe) and the installed Builder (VelmorinBuilder.exe).
//
// Each run appends one JSON line to "<own path>.record.json" with what the
// program was given: its command line exactly as GetCommandLineW shows it,
// its working folder, its whole environment block, its standard handles, its
// parent's process id and the top-level windows that the parent owns at that
// moment (so a test can tell that a mode showed no window).
//
// Steered by files beside itself, so that a test can set them up per copy:
//   "<own path>.exitcode"  decimal (or 0x hex) exit code; 0 when absent.
//   "<own path>.hold"      while this file exists the program keeps running
//                          (at most two minutes), after it has recorded;
//                          a test uses it to see that the setup did not wait.
// and by one environment variable:
//   RECORDER_SAY           when set, its text and a line feed are written to
//                          standard output and to standard error, before the
//                          record, so that a record on disk means the writes
//                          were done.
//
// The real game and Builder are GUI programs. This one is linked as a console
// program (all test tools are), and the test harness flips the subsystem field
// of each copy it places to GUI, so that the loader treats it as the real
// program would be treated: no console of its own, only the standard handles
// that its parent really handed over.
#include "tool_json.h"
#include <tlhelp32.h>

static wchar_t g_self[32768];

static void suffixed(wchar_t *out, size_t cap, const wchar_t *suffix)
{
    _snwprintf(out, cap - 1, L"%ls%ls", g_self, suffix);
    out[cap - 1] = 0;
}

static int file_exists(const wchar_t *path)
{
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

static DWORD parent_pid(void)
{
    DWORD me = GetCurrentProcessId();
    DWORD parent = 0;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
        if (pe.th32ProcessID == me) {
            parent = pe.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snap);
    return parent;
}

struct window_walk {
    json_buf *b;
    DWORD pid;
    int count;
};

static BOOL CALLBACK add_window(HWND w, LPARAM lp)
{
    window_walk *walk = (window_walk *)lp;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != walk->pid)
        return TRUE;
    wchar_t cls[256];
    wchar_t title[512];
    cls[0] = 0;
    title[0] = 0;
    GetClassNameW(w, cls, 256);
    GetWindowTextW(w, title, 512);
    if (walk->count++)
        json_lit(walk->b, ",");
    json_lit(walk->b, "{");
    json_key(walk->b, "class");
    json_wstr(walk->b, cls);
    json_lit(walk->b, ",");
    json_key(walk->b, "title");
    json_wstr(walk->b, title);
    json_fmt(walk->b, ",\"visible\":%s}", IsWindowVisible(w) ? "true" : "false");
    return TRUE;
}

static void add_std(json_buf *b, const char *name, DWORD which)
{
    HANDLE h = GetStdHandle(which);
    int present = h != NULL && h != INVALID_HANDLE_VALUE;
    DWORD type = present ? GetFileType(h) : 0;
    json_fmt(b, "\"%s\":{\"present\":%s,\"handle\":%llu,\"type\":%lu}", name, present ? "true" : "false",
             (unsigned long long)(ULONG_PTR)h, (unsigned long)type);
}

static void say(void)
{
    wchar_t text[4096];
    DWORD n = GetEnvironmentVariableW(L"RECORDER_SAY", text, 4096);
    if (n == 0 || n >= 4096)
        return;
    char utf8[16384];
    int len = WideCharToMultiByte(CP_UTF8, 0, text, (int)n, utf8, (int)sizeof utf8 - 1, NULL, NULL);
    if (len <= 0)
        return;
    utf8[len++] = '\n';
    DWORD done;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE)
        WriteFile(out, utf8, (DWORD)len, &done, NULL);
    if (err && err != INVALID_HANDLE_VALUE)
        WriteFile(err, utf8, (DWORD)len, &done, NULL);
}

static void record(void)
{
    json_buf b = {0, 0, 0};
    static wchar_t cwd[32768];
    DWORD n = GetCurrentDirectoryW(32768, cwd);
    if (n == 0 || n >= 32768)
        cwd[0] = 0;
    DWORD ppid = parent_pid();

    json_lit(&b, "{");
    json_key(&b, "exe");
    json_wstr(&b, g_self);
    json_lit(&b, ",");
    json_key(&b, "cmdline");
    json_wstr(&b, GetCommandLineW());
    json_lit(&b, ",");
    json_key(&b, "cwd");
    json_wstr(&b, cwd);
    json_fmt(&b, ",\"pid\":%lu,\"ppid\":%lu,", (unsigned long)GetCurrentProcessId(), (unsigned long)ppid);

    // The block as it is: "NAME=VALUE" strings, including the hidden "=C:"
    // entries, so the test sees exactly what the parent passed on.
    json_key(&b, "env");
    json_lit(&b, "[");
    wchar_t *block = GetEnvironmentStringsW();
    int first = 1;
    for (wchar_t *p = block; p && *p; p += wcslen(p) + 1) {
        if (!first)
            json_lit(&b, ",");
        first = 0;
        json_wstr(&b, p);
    }
    if (block)
        FreeEnvironmentStringsW(block);
    json_lit(&b, "],");

    json_key(&b, "std");
    json_lit(&b, "{");
    add_std(&b, "in", STD_INPUT_HANDLE);
    json_lit(&b, ",");
    add_std(&b, "out", STD_OUTPUT_HANDLE);
    json_lit(&b, ",");
    add_std(&b, "err", STD_ERROR_HANDLE);
    json_lit(&b, "},");

    json_key(&b, "parent_windows");
    json_lit(&b, "[");
    if (ppid) {
        window_walk walk = {&b, ppid, 0};
        EnumWindows(add_window, (LPARAM)&walk);
    }
    json_lit(&b, "]}\n");

    wchar_t path[32800];
    suffixed(path, 32800, L".record.json");
    // Appending: several runs of one copy leave one line each. Retried briefly
    // in case two copies of the same program write at once.
    for (int tries = 0; tries < 200; tries++) {
        HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               NULL);
        if (h != INVALID_HANDLE_VALUE) {
            json_write(&b, h);
            CloseHandle(h);
            break;
        }
        Sleep(10);
    }
    free(b.p);
}

static void hold(void)
{
    wchar_t path[32800];
    suffixed(path, 32800, L".hold");
    DWORD start = GetTickCount();
    while (file_exists(path) && GetTickCount() - start < 120000)
        Sleep(20);
}

static UINT exit_code(void)
{
    wchar_t path[32800];
    suffixed(path, 32800, L".exitcode");
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    char text[64];
    DWORD got = 0;
    if (!ReadFile(h, text, sizeof text - 1, &got, NULL))
        got = 0;
    CloseHandle(h);
    text[got] = 0;
    return (UINT)strtoul(text, NULL, 0);
}

int main(void)
{
    DWORD n = GetModuleFileNameW(NULL, g_self, 32768);
    if (n == 0 || n >= 32768)
        return 251;
    say();
    record();
    hold();
    ExitProcess(exit_code());
}
