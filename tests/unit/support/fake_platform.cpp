// The platform that tests put in the program's place (fake_platform.h).
#include "support/fake_platform.h"

// 1 when this call is one of those that fail (GetLastError then tells why).
static bool fails(injected_failure *f)
{
    // Counted before the checks, so the first call is number 1. With passed 2 and times 1, calls 1
    // and 2 go to Windows, call 3 fails and call 4 goes to Windows again.
    f->calls++;
    if (f->calls <= f->passed)
        return false;
    // A negative times skips this limit, so the failures never end. A fault left at {} has times
    // 0, and its first call already gives 1 - 0 > 0: nothing fails.
    if (f->times >= 0 && f->calls - f->passed > f->times)
        return false;
    SetLastError(f->error);
    return true;
}

int fake_platform::move_file(const wchar_t *from, const wchar_t *to)
{
    return fails(&move_fault) ? 0 : windows_platform::move_file(from, to);
}

int fake_platform::replace_file(const wchar_t *from, const wchar_t *to)
{
    return fails(&replace_fault) ? 0 : windows_platform::replace_file(from, to);
}

int fake_platform::create_pipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size)
{
    if (fails(&pipe_fault))
        return 0;
    int ok = windows_platform::create_pipe(read_end, write_end, sa, size);
    // Only the handle values are noted; closing them stays with the caller.
    if (ok) {
        pipe_read = *read_end;
        pipe_write = *write_end;
    }
    return ok;
}

int fake_platform::create_process(wchar_t *line, const wchar_t *folder, BOOL inherit, DWORD flags,
                                  STARTUPINFOW *si, PROCESS_INFORMATION *pi)
{
    return fails(&process_fault) ? 0 : windows_platform::create_process(line, folder, inherit, flags, si, pi);
}

void fake_platform::sleep_ms(DWORD ms)
{
    pauses.push_back(ms);
}

DWORD fake_platform::wait_unit_ms()
{
    return wait_unit;
}
