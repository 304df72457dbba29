#include <gtest/gtest.h>
#include <string>
#include "app/app.h"
#include "base/report.h"
#include "install/install.h"
#include "support/fake_platform.h"
#include "support/fs.h"

// These run the system folder's tar.exe, which scripts/test.sh makes the
// scripted tar of tests/tools for them (its VELMORIN_TAR_* switches make it fail).
namespace
{

std::wstring death_path(const wchar_t *tag)
{
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    return std::wstring(base) + L"vt_unpack_" + tag;
}

// The child's platform, and the file where the run's end notes the pipe ends
// it made for tar's standard error.
fake_platform *g_child_platform;
std::wstring g_ends_file;

// Once the failed step has returned: how many pipe ends were made and how
// many are still open. A closed end's handle value may be taken by a later
// handle, but only a pipe's would count.
void note_pipe_ends(void)
{
    int made = 0, open = 0;
    for (HANDLE h : {g_child_platform->pipe_read, g_child_platform->pipe_write}) {
        made += h != NULL;
        open += h != NULL && GetFileType(h) == FILE_TYPE_PIPE;
    }
    write_bytes(g_ends_file, "pipe ends made " + std::to_string(made) + ", open at the end " + std::to_string(open));
}

// Runs unpack_part in a child and gives what it wrote to standard error; the
// pipe ends go to folder + "_ends.txt".
std::string unpack_failure(const std::wstring &folder, const std::wstring &staging, const std::wstring &archive,
                           bool break_pipe, const char *tar_stderr)
{
    std::wstring err = folder + L"_stderr.txt";
    DeleteFileW(err.c_str());
    DeleteFileW((folder + L"_ends.txt").c_str());
    EXPECT_EXIT(
        {
            errors_to(err);
            report_init(1);
            fake_platform fake;
            if (break_pipe)
                fake.pipe_fault = always_failing(ERROR_NOT_ENOUGH_MEMORY);
            platform_scope use(fake);
            g_child_platform = &fake;
            g_ends_file = folder + L"_ends.txt";
            SetEnvironmentVariableW(L"VELMORIN_TAR_EXIT", L"4");
            SetEnvironmentVariableA("VELMORIN_TAR_STDERR", tar_stderr);
            setup_part part;
            memset(&part, 0, sizeof part);
            strcpy(part.dir, "a/b");
            wchar_t dest[260];
            result failed = unpack_part(&part, 2, 3, staging.c_str(), archive.c_str(), 0, dest);
            // What the step held is released by the time it returns.
            note_pipe_ends();
            // The run's top ends the run with the step's failure.
            fail(failed);
            ExitProcess(run_ended() ? 1 : 9);
        },
        testing::ExitedWithCode(1), "");
    return read_bytes(err);
}

std::string zip_file(const std::wstring &path)
{
    // An empty zip archive: the end record alone.
    std::string eocd("PK\x05\x06", 4);
    eocd += std::string(18, '\0');
    write_bytes(path, eocd);
    return narrow(path);
}

TEST(unpack_part_death, failed_capture_is_reported_with_the_exit_code)
{
    std::wstring folder = death_path(L"cap");
    remove_tree(folder);
    std::wstring staging = folder + L"\\1.0.part";
    std::string archive = zip_file(folder + L"\\x.zip");
    std::string dest = narrow(staging) + "\\a\\b";
    EXPECT_EQ("error Unpacking part 2 of 3 failed: Windows' tar.exe exited with code 4.\nArchive: " + archive +
                  "\nDestination: " + dest + "\nStderr unavailable:\nCould not capture stderr (Windows error 8).\n",
              unpack_failure(folder, staging, widen(archive), true, "0"));
    remove_tree(folder);
}

TEST(unpack_part_death, long_header_keeps_the_message_within_1023_characters)
{
    std::wstring folder = death_path(L"long");
    remove_tree(folder);
    std::wstring staging = folder + L"\\" + std::wstring(240 - folder.size() - 1, L's');
    std::wstring archive_dir = folder + L"\\" + std::wstring(200, L'd');
    std::string archive = zip_file(archive_dir + L"\\" + std::wstring(259 - archive_dir.size() - 5, L'z') + L".zip");
    std::string dest = narrow(staging) + "\\a\\b";
    std::string header = "Unpacking part 2 of 3 failed: Windows' tar.exe exited with code 4.\nArchive: " + archive +
                         "\nDestination: " + dest + "\nTar stderr excerpt (up to 511 bytes captured):\n";
    ASSERT_GT(header.size() + 511, 1023u) << "the case needs a header that leaves less room than the excerpt";
    std::string got = unpack_failure(folder, staging, widen(archive), false, "600");
    std::string excerpt;
    for (size_t i = 0; i < 1023 - header.size(); i++)
        excerpt += (char)('a' + i % 26);
    EXPECT_EQ("error " + header + excerpt + "\n", got);
    remove_tree(folder);
}

// Whatever way unpack ends, it releases the pipe it made: both ends are
// closed by the time the run ends.
TEST(unpack_part_death, a_failed_unpack_closes_both_ends_of_the_pipe)
{
    std::wstring folder = death_path(L"ends");
    remove_tree(folder);
    std::wstring staging = folder + L"\\1.0.part";
    std::string archive = zip_file(folder + L"\\x.zip");
    std::string got = unpack_failure(folder, staging, widen(archive), false, "0");
    EXPECT_EQ(0u, got.find("error Unpacking part 2 of 3 failed: Windows' tar.exe exited with code 4.")) << got;
    EXPECT_EQ("pipe ends made 2, open at the end 0", read_bytes(folder + L"_ends.txt"));
    remove_tree(folder);
    DeleteFileW((folder + L"_ends.txt").c_str());
}

// An earlier part's archive can make a folder link (bsdtar writes links on
// Windows): tar -C through it would write this part's files elsewhere. The
// run ends before tar starts, and nothing reaches the link's target.
TEST(unpack_part_death, never_unpacks_through_a_folder_link)
{
    std::wstring folder = death_path(L"link");
    remove_tree(folder);
    std::wstring staging = folder + L"\\1.0.part";
    std::wstring outside = folder + L"\\outside";
    make_dirs(staging);
    make_dirs(outside);
    ASSERT_TRUE(make_link(staging + L"\\a", outside));
    std::string archive = zip_file(folder + L"\\x.zip");
    std::string got = unpack_failure(folder, staging, widen(archive), false, "0");
    EXPECT_EQ("error Could not unpack part 2 of 3: " + narrow(staging) +
                  "\\a\\b leads out of the new version through a folder link. The release is damaged: try again "
                  "later.\n",
              got);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((outside + L"\\b").c_str()));
    remove_tree(folder);
}

} // namespace
