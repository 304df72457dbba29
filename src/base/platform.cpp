// The real Windows behind the platform seam (platform.h); tests put a fake
// platform in its place to inject the failures Wine cannot produce.
#include "base/platform.h"

int windows_platform::move_file(const wchar_t *from, const wchar_t *to)
{
    return MoveFileW(from, to) != 0;
}

int windows_platform::replace_file(const wchar_t *from, const wchar_t *to)
{
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int windows_platform::rename_over(const wchar_t *from, const wchar_t *to)
{
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

int windows_platform::move_file_through(const wchar_t *from, const wchar_t *to)
{
    return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

int windows_platform::create_pipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size)
{
    return CreatePipe(read_end, write_end, sa, size) != 0;
}

int windows_platform::create_process(wchar_t *line, const wchar_t *folder, BOOL inherit, DWORD flags,
                                     STARTUPINFOW *si, PROCESS_INFORMATION *pi)
{
    return CreateProcessW(NULL, line, NULL, NULL, inherit, flags, NULL, folder, si, pi) != 0;
}

void windows_platform::sleep_ms(DWORD ms)
{
    Sleep(ms);
}

DWORD windows_platform::wait_unit_ms()
{
    // The one place that reads the build's setting: the test build's
    // shorter waits come in through it, the code stays the same.
    return VELMORIN_WAIT_UNIT_MS;
}

static windows_platform g_windows;
static platform *g_platform = &g_windows;

platform &os()
{
    return *g_platform;
}

platform_scope::platform_scope(platform &p) : previous_(g_platform)
{
    g_platform = &p;
}

platform_scope::~platform_scope()
{
    g_platform = previous_;
}
