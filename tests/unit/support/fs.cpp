// Real files and folders for the Windows-side tests (fs.h).
#include "support/fs.h"
#include <gtest/gtest.h>

std::wstring temp_folder(const wchar_t *tag)
{
    // Keeps apart folders made by one process within the same tick.
    static int counter;
    wchar_t base[MAX_PATH];
    // The path comes back with a backslash at its end, so the format below puts none before vt_.
    GetTempPathW(MAX_PATH, base);
    wchar_t path[MAX_PATH];
    // Wine reuses process ids at once: the tick count keeps runs apart.
    swprintf(path, MAX_PATH, L"%lsvt_%lu_%llu_%d_%ls", base, GetCurrentProcessId(), GetTickCount64(), ++counter, tag);
    remove_tree(path);
    CreateDirectoryW(path, NULL);
    return path;
}

// True for files and folders alike.
bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Empties the folder depth first, because RemoveDirectoryW takes only empty folders. A path that
// does not exist is passed over quietly.
void remove_tree(const std::wstring &path)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            // Links to folders are not entered: that would delete the files of their target.
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                remove_tree(child);
            else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // A folder link; Wine deletes a Unix link only as a file.
                if (!RemoveDirectoryW(child.c_str()))
                    DeleteFileW(child.c_str());
            }
            else {
                // DeleteFileW refuses a read-only file, so that attribute is cleared first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(h, &fd));
        // An open search keeps the folder in use, so it ends before the folder is removed.
        FindClose(h);
    }
    RemoveDirectoryW(path.c_str());
}

void make_dirs(const std::wstring &path)
{
    // Starts past the drive's "C:\". For C:\a\b the loop makes C:\a and the call after it C:\a\b;
    // folders already there just make the call fail.
    for (size_t i = 3; i < path.size(); i++)
        if (path[i] == L'\\')
            CreateDirectoryW(path.substr(0, i).c_str(), NULL);
    CreateDirectoryW(path.c_str(), NULL);
}

void write_bytes(const std::wstring &path, const std::string &bytes)
{
    size_t cut = path.rfind(L'\\');
    if (cut != std::wstring::npos)
        make_dirs(path.substr(0, cut));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    // A failed ASSERT leaves only this function, and the calling test runs on.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << narrow(path);
    DWORD done = 0;
    WriteFile(h, bytes.data(), (DWORD)bytes.size(), &done, NULL);
    CloseHandle(h);
}

std::string read_bytes(const std::wstring &path)
{
    std::string out;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    // A file that cannot be opened reads as empty, so callers cannot tell the two apart.
    if (h == INVALID_HANDLE_VALUE)
        return out;
    char buf[4096];
    DWORD n;
    while (ReadFile(h, buf, sizeof buf, &n, NULL) && n > 0)
        out.append(buf, n);
    CloseHandle(h);
    return out;
}

std::wstring widen(const std::string &s)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so this is ample. Empty input makes the
    // call return 0, which gives an empty string.
    std::wstring w(s.size() * 2 + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), (int)s.size(), &w[0], (int)w.size());
    w.resize(n > 0 ? n : 0);
    return w;
}

std::string narrow(const std::wstring &s)
{
    // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
    // units.
    std::string a(s.size() * 3 + 1, '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), (int)s.size(), &a[0], (int)a.size(), NULL, NULL);
    a.resize(n > 0 ? n : 0);
    return a;
}

void errors_to(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
    // The handle stays open on purpose: it is the process's standard error from here on.
    SetStdHandle(STD_ERROR_HANDLE, h);
}

static std::string unix_path(const std::wstring &path)
{
    typedef char *(CDECL * to_unix_fn)(const wchar_t *);
    // Only Wine's kernel32 has this function. On Windows the path is therefore empty and make_link
    // gives false.
    to_unix_fn to_unix = (to_unix_fn)(void *)GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
    if (!to_unix)
        return std::string();
    char *p = to_unix(path.c_str());
    if (!p)
        return std::string();
    std::string out = p;
    HeapFree(GetProcessHeap(), 0, p);
    return out;
}

bool make_link(const std::wstring &link, const std::wstring &target)
{
    std::string ul = unix_path(link), ut = unix_path(target);
    if (ul.empty() || ut.empty())
        return false;
    // Wine starts a Unix program from a Windows process, but does not let us
    // wait for it: watch for the link to appear instead.
    std::wstring cmd = L"Z:\\bin\\ln -s \"" + widen(ut) + L"\" \"" + widen(ul) + L"\"";
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // CreateProcessW may write into the command line, hence the writable buffer.
    if (!CreateProcessW(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // Waits up to 200 times 25 ms, 5 seconds. Something there that is not a link gives false at
    // once.
    for (int i = 0; i < 200; i++) {
        DWORD a = GetFileAttributesW(link.c_str());
        if (a != INVALID_FILE_ATTRIBUTES)
            return (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        Sleep(25);
    }
    return false;
}
