// A tar.exe whose failures are scripted, for the tests that need what the
// real tar (bsdtar, which the test prefix has as tar.exe) cannot be made to do
// on demand: a chosen exit code, a flood of standard error or none at all, a
// UTF-8 sequence cut at the end of what the setup keeps, and a log of the
// command line it was given. It extracts zip archives (stored and deflated
// entries) with zlib, honours "-xf ARCHIVE -C DIR", refuses entries that would
// land outside DIR, writes its errors to standard error and exits with 2 on
// failure.
// Test switches, read from the environment:
//   VELMORIN_TAR_EXIT=N     exit with N after extracting (N != 0 fails)
//   VELMORIN_TAR_STDERR=N   write N bytes of text to standard error first
//   VELMORIN_TAR_STDERR_TEXT=... write this UTF-8 text to standard error
//   VELMORIN_TAR_LOG=PATH   append the command line and working folder to PATH
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include <zlib.h>

static int say(const char *fmt, const char *arg)
{
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    return 2;
}

static std::wstring widen(const std::string &s)
{
    std::wstring w(s.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), (int)s.size(), &w[0], (int)w.size());
    w.resize(n > 0 ? n : 0);
    return w;
}

static std::string narrow(const wchar_t *w)
{
    char buf[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, NULL, NULL);
    return n > 0 ? std::string(buf) : std::string();
}

static bool read_all(const std::wstring &path, std::vector<unsigned char> &out)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    out.resize((size_t)size.QuadPart);
    DWORD got = 0;
    bool ok = out.empty() || (ReadFile(h, out.data(), (DWORD)out.size(), &got, NULL) && got == out.size());
    CloseHandle(h);
    return ok;
}

static unsigned u16(const unsigned char *p)
{
    return p[0] | (p[1] << 8);
}

static unsigned u32(const unsigned char *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned)p[3] << 24);
}

// An entry name must stay inside the destination: no absolute paths, drive
// letters or ".." components.
static bool name_safe(const std::string &name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

static void make_parents(const std::wstring &path)
{
    for (size_t i = 3; i < path.size(); i++)
        if (path[i] == L'\\')
            CreateDirectoryW(path.substr(0, i).c_str(), NULL);
}

static bool inflate_raw(const unsigned char *in, size_t in_len, std::vector<unsigned char> &out, size_t out_len)
{
    out.resize(out_len);
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return false;
    z.next_in = (Bytef *)in;
    z.avail_in = (uInt)in_len;
    z.next_out = out.data();
    z.avail_out = (uInt)out_len;
    int r = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return (r == Z_STREAM_END || (r == Z_BUF_ERROR && out_len == 0)) && z.total_out == out_len;
}

static int extract(const std::wstring &archive, const std::wstring &dest)
{
    std::vector<unsigned char> zip;
    if (!read_all(archive, zip))
        return say("tar: %s: Cannot open", narrow(archive.c_str()).c_str());
    // Find the end of central directory record from the back.
    size_t eocd = std::string::npos;
    for (size_t i = zip.size() >= 22 ? zip.size() - 22 : 0; i + 22 <= zip.size(); i--) {
        if (u32(&zip[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
        if (i == 0)
            break;
    }
    if (eocd == std::string::npos)
        return say("tar: Error opening archive: %s is not a zip archive", narrow(archive.c_str()).c_str());
    unsigned count = u16(&zip[eocd + 10]);
    size_t at = u32(&zip[eocd + 16]);
    for (unsigned e = 0; e < count; e++) {
        if (at + 46 > zip.size() || u32(&zip[at]) != 0x02014b50)
            return say("tar: %s: damaged central directory", "archive");
        unsigned method = u16(&zip[at + 10]);
        size_t csize = u32(&zip[at + 20]), usize = u32(&zip[at + 24]);
        unsigned nlen = u16(&zip[at + 28]), xlen = u16(&zip[at + 30]), clen = u16(&zip[at + 32]);
        size_t local = u32(&zip[at + 42]);
        std::string name((const char *)&zip[at + 46], nlen);
        at += 46 + nlen + xlen + clen;
        if (!name_safe(name))
            return say("tar: Refusing to extract a path outside the destination: %s", name.c_str());
        std::wstring target = dest + L"\\" + widen(name);
        for (wchar_t &c : target)
            if (c == L'/')
                c = L'\\';
        if (name.back() == '/' || name.back() == '\\') {
            make_parents(target);
            continue;
        }
        if (local + 30 > zip.size())
            return say("tar: %s: truncated entry", name.c_str());
        size_t data = local + 30 + u16(&zip[local + 26]) + u16(&zip[local + 28]);
        if (data + csize > zip.size())
            return say("tar: %s: truncated entry", name.c_str());
        std::vector<unsigned char> bytes;
        if (method == 0)
            bytes.assign(zip.begin() + data, zip.begin() + data + csize);
        else if (method != 8 || !inflate_raw(&zip[data], csize, bytes, usize))
            return say("tar: %s: cannot unpack this entry", name.c_str());
        make_parents(target);
        HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (h == INVALID_HANDLE_VALUE)
            return say("tar: %s: Cannot create", name.c_str());
        DWORD done = 0;
        BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), (DWORD)bytes.size(), &done, NULL);
        CloseHandle(h);
        if (!ok || done != bytes.size())
            return say("tar: %s: Write failed", name.c_str());
    }
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    char value[4096];
    if (GetEnvironmentVariableA("VELMORIN_TAR_LOG", value, sizeof value)) {
        wchar_t cwd[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, cwd);
        FILE *log = fopen(value, "ab");
        if (log) {
            fprintf(log, "%s\t%s\n", narrow(GetCommandLineW()).c_str(), narrow(cwd).c_str());
            fclose(log);
        }
    }
    if (GetEnvironmentVariableA("VELMORIN_TAR_STDERR", value, sizeof value)) {
        long n = atol(value);
        std::string text;
        for (long i = 0; i < n; i++)
            text += (char)('a' + i % 26);
        fwrite(text.data(), 1, text.size(), stderr);
    }
    // Read as UTF-16 and written as UTF-8: the ANSI form would go through the
    // code page and garble the text a test sends.
    wchar_t wide[2048];
    if (GetEnvironmentVariableW(L"VELMORIN_TAR_STDERR_TEXT", wide, 2048)) {
        std::string text = narrow(wide);
        fwrite(text.data(), 1, text.size(), stderr);
    }
    std::wstring archive, dest;
    for (int i = 1; i < argc; i++) {
        if (wcscmp(argv[i], L"-xf") == 0 && i + 1 < argc)
            archive = argv[++i];
        else if (wcscmp(argv[i], L"-C") == 0 && i + 1 < argc)
            dest = argv[++i];
        else
            return say("tar: unknown option %s", narrow(argv[i]).c_str());
    }
    if (archive.empty() || dest.empty())
        return say("tar: %s", "usage: tar -xf ARCHIVE -C DIR");
    int code = extract(archive, dest);
    fflush(stderr);
    if (code == 0 && GetEnvironmentVariableA("VELMORIN_TAR_EXIT", value, sizeof value))
        code = atoi(value);
    return code;
}
