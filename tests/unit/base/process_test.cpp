#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/process.h"
#include "support/fake_platform.h"

namespace
{

// A start the system refuses a few times: which refusals are worth another
// try, how often, and what the caller sees in the end.
struct refused_start {
    const char *name;
    int times; // -1: every try
    DWORD error;
    int started;
    int tries;
    DWORD error_seen; // when not started
};

const refused_start k_refusals[] = {
    // A new process that died while it was set up (Wine under load).
    {"died_while_set_up_twice", 2, ERROR_INTERNAL_ERROR, 1, 3, 0},
    // A scanner still reading the program just unpacked.
    {"held_by_a_scanner_three_times", 3, ERROR_SHARING_VIOLATION, 1, 4, 0},
    {"died_every_time", -1, ERROR_INTERNAL_ERROR, 0, 4, ERROR_INTERNAL_ERROR},
    // What waiting does not mend is given back at once.
    {"not_found", 1, ERROR_FILE_NOT_FOUND, 0, 1, ERROR_FILE_NOT_FOUND},
    {"access_denied", 1, ERROR_ACCESS_DENIED, 0, 1, ERROR_ACCESS_DENIED},
    {"bad_exe_format", 1, ERROR_BAD_EXE_FORMAT, 0, 1, ERROR_BAD_EXE_FORMAT},
};

class start_refused : public testing::TestWithParam<refused_start>
{
};

TEST_P(start_refused, is_tried_again_only_for_what_passes)
{
    const refused_start &c = GetParam();
    fake_platform fake;
    fake.process_fault = {c.times, c.error, 0};
    platform_scope use(fake);
    wchar_t system[MAX_PATH];
    ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
    std::wstring line = L"\"" + std::wstring(system) + L"\\cmd.exe\" /c exit 7";
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(0);
    HANDLE child = NULL;
    int started = start_process(buffer.data(), system, NULL, 1, &child);
    DWORD error = GetLastError();
    EXPECT_EQ(c.started, started);
    EXPECT_EQ(c.tries, fake.process_fault.calls);
    EXPECT_EQ(std::vector<DWORD>(c.tries - 1, 250), fake.pauses);
    if (started) {
        // The program that finally started is the one asked for.
        DWORD code = 0;
        ASSERT_EQ(1, wait_process(child, &code));
        EXPECT_EQ(7u, code);
    } else {
        EXPECT_EQ(c.error_seen, error);
        EXPECT_EQ(NULL, child);
    }
}

INSTANTIATE_TEST_SUITE_P(table, start_refused, testing::ValuesIn(k_refusals),
                         [](const testing::TestParamInfo<refused_start> &i) { return std::string(i.param.name); });

} // namespace
