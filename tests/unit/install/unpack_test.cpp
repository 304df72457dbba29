#include <gtest/gtest.h>
#include <string>
#include "app/app.h"
#include "base/report.h"
#include "install/list_fetch.h"
#include "install/space.h"
#include "install/unpack.h"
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

// How a child's unpack_part runs: the part's folder, the scripted tar's
// switches, and whether making the pipe fails.
struct unpack_run {
    const char *dir = "a/b";
    bool break_pipe = false;
    const char *tar_exit = "4";
    const char *tar_stderr = "0";
    std::wstring tar_text;
    std::wstring tar_log;
};

// Runs unpack_part in a child and gives what it wrote to standard error; the
// child ends the run with the step's failure (exit 1), or exits 0 after a
// success. The pipe ends go to folder + "_ends.txt", and whether the failure
// is a full drive's (space_failed) to folder + "_space.txt".
std::string unpack_in_child(const std::wstring &folder, const std::wstring &staging, const std::wstring &archive,
                            const unpack_run &how, int code = 1)
{
    std::wstring err = folder + L"_stderr.txt";
    DeleteFileW(err.c_str());
    DeleteFileW((folder + L"_ends.txt").c_str());
    DeleteFileW((folder + L"_space.txt").c_str());
    EXPECT_EXIT(
        {
            errors_to(err);
            report_init(1);
            fake_platform fake;
            if (how.break_pipe)
                fake.pipe_fault = always_failing(ERROR_NOT_ENOUGH_MEMORY);
            platform_scope use(fake);
            g_child_platform = &fake;
            g_ends_file = folder + L"_ends.txt";
            SetEnvironmentVariableA("VELMORIN_TAR_EXIT", how.tar_exit);
            SetEnvironmentVariableA("VELMORIN_TAR_STDERR", how.tar_stderr);
            SetEnvironmentVariableW(L"VELMORIN_TAR_STDERR_TEXT", how.tar_text.empty() ? NULL : how.tar_text.c_str());
            SetEnvironmentVariableW(L"VELMORIN_TAR_LOG", how.tar_log.empty() ? NULL : how.tar_log.c_str());
            setup_part part;
            memset(&part, 0, sizeof part);
            strcpy(part.dir, how.dir);
            wchar_t dest[260];
            result failed = unpack_part(&part, 2, 3, staging.c_str(), archive.c_str(), 0, dest);
            // What the step held is released by the time it returns.
            note_pipe_ends();
            write_bytes(folder + L"_space.txt", space_failed(failed) ? "full drive" : "other");
            if (!failed.failed())
                ExitProcess(0);
            // The run's top ends the run with the step's failure.
            fail(failed);
            ExitProcess(run_ended() ? 1 : 9);
        },
        testing::ExitedWithCode(code), "");
    return read_bytes(err);
}

std::string unpack_failure(const std::wstring &folder, const std::wstring &staging, const std::wstring &archive,
                           bool break_pipe, const char *tar_stderr)
{
    unpack_run how;
    how.break_pipe = break_pipe;
    how.tar_stderr = tar_stderr;
    return unpack_in_child(folder, staging, archive, how);
}

// A table row's name as a test's: its words joined by "_".
template <typename T> std::string case_name(const testing::TestParamInfo<T> &info)
{
    std::string name;
    for (const char *c = info.param.name; *c; c++)
        name += isalnum((unsigned char)*c) ? *c : '_';
    return name;
}

std::string system_tar()
{
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return narrow(system) + "\\tar.exe";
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

// tar reads its command line in the ANSI code page, which has no room for
// most letters a home may be named with: it runs in the folder that holds
// the archive and the destination, handed over in UTF-16, and gets both
// relative to it, in plain ASCII. The scripted tar logs its line and folder.
struct placed_case {
    const char *name;
    const wchar_t *folder;  // under the temp folder, or a whole path
    const wchar_t *archive; // below folder
    const wchar_t *staging; // below folder
    const char *dir;
    const char *rel_archive, *rel_dest;
};

const placed_case k_placed[] = {
    {"cyrillic home", L"Проекты Юлии", L"downloads\\x.zip", L"versions\\1.0.part", "a/b",
     "downloads\\x.zip", "versions\\1.0.part\\a\\b"},
    {"japanese home, part at the top", L"ゲーム制作", L"downloads\\x.zip", L"versions\\1.0.part", ".",
     "downloads\\x.zip", "versions\\1.0.part"},
    {"best fit letters", L"Ādam Łukasz Ω", L"downloads\\x.zip", L"versions\\2.0.part",
     "extras\\tools", "downloads\\x.zip", "versions\\2.0.part\\extras\\tools"},
    // The shared folder is a drive's root: "C:" alone would be the drive's
    // current folder.
    {"drive root", L"C:\\", L"vt_unpack_dl\\x.zip", L"vt_unpack_st\\1.0.part", "a", "vt_unpack_dl\\x.zip",
     "vt_unpack_st\\1.0.part\\a"},
};

void PrintTo(const placed_case &c, std::ostream *os)
{
    *os << c.name;
}

class unpack_placed : public testing::TestWithParam<placed_case>
{
};

TEST_P(unpack_placed, tar_runs_in_the_shared_folder_with_ascii_paths_below_it)
{
    const placed_case &c = GetParam();
    std::wstring folder = c.folder[1] == L':' ? std::wstring(c.folder) : death_path(c.folder);
    std::wstring base = folder.back() == L'\\' ? folder : folder + L"\\";
    std::wstring notes = death_path(L"placed");
    std::wstring tar_log = notes + L"_tar.log";
    DeleteFileW(tar_log.c_str());
    zip_file(base + c.archive);
    unpack_run how;
    how.dir = c.dir;
    how.tar_exit = "0";
    how.tar_log = tar_log;

    std::string err = unpack_in_child(notes, base + c.staging, base + c.archive, how, 0);

    EXPECT_EQ("", err);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a literal
    // put in front of a string.
    std::string line(1, '"');
    line += system_tar();
    line.append("\" -xf \"").append(c.rel_archive).append("\" -C \"").append(c.rel_dest).append("\"\t");
    line.append(narrow(folder)).append("\n");
    EXPECT_EQ(line, read_bytes(tar_log));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((base + widen(c.rel_dest)).c_str()));
    // Only what the case made: its shared folder may be a drive's root.
    for (const wchar_t *made : {c.archive, c.staging}) {
        std::wstring top(made);
        remove_tree(base + top.substr(0, top.find(L'\\')));
    }
    if (folder != base)
        RemoveDirectoryW(folder.c_str());
    DeleteFileW(tar_log.c_str());
}

INSTANTIATE_TEST_SUITE_P(cases, unpack_placed, testing::ValuesIn(k_placed),
                         case_name<placed_case>);

// A piece below the shared folder that some code page cannot hold, or no
// shared folder at all: the step refuses before it makes a folder or starts
// tar, so no caller can hand tar a path it would read otherwise.
struct refused_case {
    const char *name;
    const wchar_t *archive; // below the test's folder, or a whole path
    const wchar_t *staging;
    const char *dir;
};

const refused_case k_refused[] = {
    {"part folder outside ASCII", L"downloads\\x.zip", L"versions\\1.0.part", "a/\xc3\xa9"},
    {"archive folder outside ASCII", L"downloads-\u00e9\\x.zip", L"versions\\1.0.part", "a"},
    {"staging outside ASCII", L"downloads\\x.zip", L"versions\\\u0416.part", "a"},
    {"a quote in the archive's name", L"downloads\\x\".zip", L"versions\\1.0.part", "a"},
    {"archive on another drive", L"Z:\\tmp\\vt_unpack_other.zip", L"versions\\1.0.part", "a"},
};

void PrintTo(const refused_case &c, std::ostream *os)
{
    *os << c.name;
}

class unpack_refused : public testing::TestWithParam<refused_case>
{
};

TEST_P(unpack_refused, with_the_bad_name_message_before_anything_is_made)
{
    const refused_case &c = GetParam();
    std::wstring folder = death_path(L"refused");
    remove_tree(folder);
    std::wstring tar_log = folder + L"_tar.log";
    DeleteFileW(tar_log.c_str());
    std::wstring archive = c.archive[1] == L':' ? std::wstring(c.archive) : folder + L"\\" + c.archive;
    unpack_run how;
    how.dir = c.dir;
    how.tar_exit = "0";
    how.tar_log = tar_log;

    std::string err = unpack_in_child(folder, folder + L"\\" + c.staging, archive, how);

    EXPECT_EQ("error " + narrow(k_bad_name) + "\n", err);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(tar_log.c_str())) << "tar ran";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(folder.c_str())) << "a folder was made";
    remove_tree(folder);
}

INSTANTIATE_TEST_SUITE_P(cases, unpack_refused, testing::ValuesIn(k_refused),
                         case_name<refused_case>);

// tar that failed for lack of room says so in its C library's words
// (bsdtar: "<entry>: Write failed: No space left on device", on Wine and
// Windows alike) or in Windows' own: the step's failure is then the full
// drive's, which the run's top tells from others by its Windows error; any
// other failure keeps tar's message.
struct full_case {
    const char *name;
    const wchar_t *said;
    bool full;
};

const full_case k_full[] = {
    {"the C library's words", L"VelmorinBuilder/big.bin: Write failed: No space left on device", true},
    {"Windows' words", L"VelmorinBuilder/big.bin: There is not enough space on the disk.", true},
    {"another failure", L"VelmorinBuilder/big.bin: Write failed: Permission denied", false},
};

void PrintTo(const full_case &c, std::ostream *os)
{
    *os << c.name;
}

class unpack_full : public testing::TestWithParam<full_case>
{
};

TEST_P(unpack_full, failure_of_a_full_drive_only_when_tar_says_so)
{
    const full_case &c = GetParam();
    std::wstring folder = death_path(L"full");
    remove_tree(folder);
    std::wstring staging = folder + L"\\1.0.part";
    std::string archive = zip_file(folder + L"\\x.zip");
    std::string dest = narrow(staging) + "\\a\\b";
    unpack_run how;
    how.tar_text = c.said;

    std::string err = unpack_in_child(folder, staging, widen(archive), how);

    if (c.full) {
        // The free space is the drive's as it is: only its figure varies.
        std::string head = "error The drive of " + dest + " is full (";
        std::string tail = " MB free): part 2 of 3 could not be written there. Free some space on that drive, then "
                           "run the setup again.\n";
        ASSERT_GT(err.size(), head.size() + tail.size()) << err;
        EXPECT_EQ(head, err.substr(0, head.size())) << err;
        EXPECT_EQ(tail, err.substr(err.size() - tail.size())) << err;
        std::string mb = err.substr(head.size(), err.size() - head.size() - tail.size());
        EXPECT_EQ(std::string::npos, mb.find_first_not_of("0123456789")) << err;
    } else {
        EXPECT_EQ("error Unpacking part 2 of 3 failed: Windows' tar.exe exited with code 4.\nArchive: " + archive +
                      "\nDestination: " + dest + "\nTar stderr excerpt (up to 511 bytes captured):\n" +
                      narrow(c.said) + "\n",
                  err);
    }
    EXPECT_EQ(c.full ? "full drive" : "other", read_bytes(folder + L"_space.txt"));
    remove_tree(folder);
    DeleteFileW((folder + L"_space.txt").c_str());
    DeleteFileW((folder + L"_ends.txt").c_str());
}

INSTANTIATE_TEST_SUITE_P(cases, unpack_full, testing::ValuesIn(k_full),
                         case_name<full_case>);

} // namespace
