#include <gtest/gtest.h>
#include <string>
#include "base/report.h"
#include "support/fs.h"

namespace
{

// Points standard error at a file for the duration of a test.
struct stderr_file {
    std::wstring path;
    HANDLE h;
    HANDLE old;
    explicit stderr_file(const wchar_t *tag)
    {
        path = temp_folder(tag) + L"\\stderr.txt";
        h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
        old = GetStdHandle(STD_ERROR_HANDLE);
        SetStdHandle(STD_ERROR_HANDLE, h);
    }
    std::string text()
    {
        return read_bytes(path);
    }
    ~stderr_file()
    {
        SetStdHandle(STD_ERROR_HANDLE, old);
        CloseHandle(h);
    }
};

TEST(say_error, writes_one_prefixed_utf8_line)
{
    stderr_file err(L"say");
    say_error(L"Could not read C:\\x \u00e9\u4e2d.\nSecond line");
    EXPECT_EQ("error Could not read C:\\x \xc3\xa9\xe4\xb8\xad.\nSecond line\n", err.text());
}

TEST(say_error, text_over_2040_utf8_bytes_writes_nothing)
{
    stderr_file err(L"big");
    std::wstring fits(679, L'\u4e2d'); // 2037 bytes and the terminator
    std::wstring over(680, L'\u4e2d');
    say_error(over.c_str());
    EXPECT_EQ("", err.text());
    say_error(fits.c_str());
    std::string got = err.text();
    EXPECT_EQ(6u + 2037u + 1u, got.size());
    EXPECT_EQ(0, got.compare(0, 9, "error \xe4\xb8\xad"));
}

// A process started without a console or a redirection has no standard
// error: the line then goes nowhere. Quiet means say_error returns without a
// single write: not to the missing handle (a failed WriteFile would leave its
// error behind in the thread's last error, which the caller may be about to
// report), and not to standard output instead.
TEST(say_error, no_standard_error_is_quiet)
{
    std::wstring out_path = temp_folder(L"quiet") + L"\\stdout.txt";
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, out);
    HANDLE old_err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE old_out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE none[] = {NULL, INVALID_HANDLE_VALUE};
    // An application's own error code (bit 29 set): no system call sets it.
    const DWORD mark = 0x20000001;
    DWORD after[2];
    for (int i = 0; i < 2; i++) {
        SetStdHandle(STD_OUTPUT_HANDLE, out);
        SetStdHandle(STD_ERROR_HANDLE, none[i]);
        SetLastError(mark);
        say_error(L"nobody hears this");
        after[i] = GetLastError();
        SetStdHandle(STD_ERROR_HANDLE, old_err);
        SetStdHandle(STD_OUTPUT_HANDLE, old_out);
    }
    CloseHandle(out);
    EXPECT_EQ(mark, after[0]) << "standard error NULL";
    EXPECT_EQ(mark, after[1]) << "standard error INVALID_HANDLE_VALUE";
    EXPECT_EQ("", read_bytes(out_path));
}

// fail ends the process: these run in a child through gtest's death tests,
// with standard error pointed at a file that the parent reads afterwards. The
// child runs the whole test body again, so the file's name must not depend on
// the process.
std::wstring death_file(const wchar_t *tag)
{
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring path = std::wstring(base) + L"vt_death_" + tag + L".txt";
    DeleteFileW(path.c_str());
    return path;
}

std::string headless_fail_output(const std::wstring &message, const std::wstring &out)
{
    EXPECT_EXIT(
        {
            errors_to(out);
            report_init(1);
            fail(failure(L"%ls", message.c_str()));
            // A headless failure ends the run its own way: the window's loop
            // then gives 1.
            ExitProcess(run_ended() ? 1 : 7);
        },
        testing::ExitedWithCode(1), "");
    return read_bytes(out);
}

TEST(fail_death, headless_line_cut_at_1023_characters)
{
    std::wstring out = death_file(L"fail");
    std::wstring message(1500, L'x');
    EXPECT_EQ("error " + std::string(1023, 'x') + "\n", headless_fail_output(message, out));
}

TEST(fail_death, headless_message_too_long_for_utf8_buffer_writes_nothing)
{
    std::wstring out = death_file(L"cjk");
    EXPECT_EQ("", headless_fail_output(std::wstring(1000, L'\u4e2d'), out));
}

TEST(fail_death, headless_without_standard_error_still_exits_1)
{
    EXPECT_EXIT(
        {
            SetStdHandle(STD_ERROR_HANDLE, NULL);
            report_init(1);
            fail(failure(L"lost"));
            ExitProcess(run_ended() ? 1 : 7);
        },
        testing::ExitedWithCode(1), "");
}

TEST(status, long_text_shows_first_511_characters)
{
    std::wstring text(600, L's');
    status(L"%ls", text.c_str());
    wchar_t seen[512];
    status_read(seen);
    EXPECT_EQ(std::wstring(511, L's'), std::wstring(seen));
}

// The window reads the status line while the worker writes the next one: it
// must always see a whole line, the old one or the new one.
DWORD WINAPI status_writer(void *stop)
{
    std::wstring a(400, L'a'), b(300, L'b');
    for (unsigned i = 0; !*(volatile LONG *)stop; i++)
        status(L"%ls", (i & 1) ? a.c_str() : b.c_str());
    return 0;
}

TEST(status, reader_never_sees_a_half_written_line)
{
    LONG stop = 0;
    status(L"%ls", std::wstring(300, L'b').c_str());
    HANDLE t = CreateThread(NULL, 0, status_writer, &stop, 0, NULL);
    ASSERT_NE(t, (HANDLE)NULL);
    int torn = 0, seen_a = 0, seen_b = 0;
    for (int i = 0; i < 200000; i++) {
        wchar_t line[512];
        status_read(line);
        std::wstring s(line);
        if (s == std::wstring(400, L'a'))
            seen_a++;
        else if (s == std::wstring(300, L'b'))
            seen_b++;
        else
            torn++;
    }
    InterlockedExchange(&stop, 1);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(0, torn);
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
}

} // namespace
