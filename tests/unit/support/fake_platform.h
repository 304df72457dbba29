// A platform for Windows-side tests (base/platform.h): Windows' own calls,
// except where a test makes one fail, and pauses that are written down
// instead of slept, so that a test of retries sees every wait and takes no
// time. Installed with platform_scope for the test's scope.
#pragma once
#include <vector>
#include "base/platform.h"

// Makes the first `times` calls of an operation fail with `error` (-1: every
// call); later calls do what Windows does. calls counts them all.
struct injected_failure {
    int times;
    DWORD error;
    int calls;
    // Calls that do what Windows does before the failing ones begin.
    int passed = 0;
};
// Every call fails with error.
inline injected_failure always_failing(DWORD error)
{
    return {-1, error, 0};
}

class fake_platform : public windows_platform
{
  public:
    injected_failure move_fault = {};
    injected_failure replace_fault = {};
    injected_failure pipe_fault = {};
    injected_failure process_fault = {};
    // The pauses asked for, in order.
    std::vector<DWORD> pauses;
    // The length of a retry-wait second here.
    DWORD wait_unit = 1000;
    // The ends of the last pipe made (NULL: none made).
    HANDLE pipe_read = NULL, pipe_write = NULL;

    int move_file(const wchar_t *from, const wchar_t *to) override;
    int replace_file(const wchar_t *from, const wchar_t *to) override;
    int create_pipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size) override;
    int create_process(wchar_t *line, const wchar_t *folder, BOOL inherit, DWORD flags, STARTUPINFOW *si,
                       PROCESS_INFORMATION *pi) override;
    void sleep_ms(DWORD ms) override;
    DWORD wait_unit_ms() override;
};
