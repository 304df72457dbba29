#include <gtest/gtest.h>
#include <string>
#include "install/part_download.h"
#include "text/resume_text.h"
#include "support/fs.h"
#include "support/parts.h"

namespace
{

std::string record_text(const char *validator, const char *url)
{
    char text[k_validator_bytes + k_url_bytes + 2];
    resume_record_form(validator, url, text, sizeof text);
    return text;
}

const std::string k_held = "the first half of the part, ", k_rest = "and the rest of it";

// A partial download of an earlier run is continued only when its record
// names the part's address and the file is plainly the setup's; anything
// else starts over, with the partial's name removed (never another name of
// the same file). A folder there is never removed: it keeps the download
// from opening a file at all.
TEST(part_download, take_over_table)
{
    enum partial_kind { none, file, folder, second_name };
    struct {
        const char *name;
        partial_kind partial;
        const char *record_url; // NULL: no record
        bool taken;
        partial_kind after; // at the partial's name afterwards
    } cases[] = {
        {"the part's own bytes", file, k_part_url, true, file},
        {"a record of another address", file, "https://releases.example/o/r/releases/download/0.9/p.zip", false, none},
        {"no record", file, NULL, false, none},
        {"a record without bytes", none, k_part_url, false, none},
        {"a folder at the partial's name", folder, k_part_url, false, folder},
        {"a second name of a file elsewhere", second_name, k_part_url, false, none},
    };
    setup_part part = part_of(k_held + k_rest);
    for (auto &c : cases) {
        std::wstring dir = temp_folder(L"take_over");
        std::wstring partial = dir + L"\\p.zip.part", record = dir + L"\\p.zip.resume",
                     elsewhere = dir + L"\\report.doc";
        if (c.partial == file)
            write_bytes(partial, k_held);
        if (c.partial == folder)
            make_dirs(partial);
        if (c.partial == second_name) {
            write_bytes(elsewhere, k_held);
            ASSERT_TRUE(CreateHardLinkW(partial.c_str(), elsewhere.c_str(), NULL)) << GetLastError();
        }
        if (c.record_url)
            write_bytes(record, record_text("\"v1\"", c.record_url));

        part_download d(&part, 1, 2, partial.c_str(), record.c_str());
        EXPECT_EQ(c.taken, d.take_over() == 1) << c.name;
        if (c.taken) {
            EXPECT_EQ(k_held.size(), d.bytes()) << c.name;
            EXPECT_STREQ("\"v1\"", d.validator()) << c.name;
            EXPECT_EQ(k_held, read_bytes(partial)) << c.name;
            EXPECT_TRUE(exists(record)) << c.name;
            // The hash goes on over the bytes held.
            EXPECT_EQ(1, d.open()) << c.name;
            EXPECT_EQ(1, d.take((const unsigned char *)k_rest.data(), (DWORD)k_rest.size())) << c.name;
            d.close();
            char digest[k_sha256_text];
            ASSERT_EQ(1, d.digest(digest)) << c.name;
            EXPECT_EQ(sha256_of(k_held + k_rest), digest) << c.name;
        } else {
            EXPECT_EQ(0u, d.bytes()) << c.name;
            EXPECT_STREQ("", d.validator()) << c.name;
            EXPECT_FALSE(exists(record)) << c.name;
            DWORD attrs = GetFileAttributesW(partial.c_str());
            EXPECT_EQ(c.after == folder, attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
                << c.name;
            EXPECT_EQ(c.after == none, attrs == INVALID_FILE_ATTRIBUTES) << c.name;
            EXPECT_EQ(c.after == folder ? -1 : 0, d.open()) << c.name << ": the next attempt's file";
            d.close();
        }
        if (c.partial == second_name) {
            EXPECT_EQ(k_held, read_bytes(elsewhere)) << c.name;
        }
        remove_tree(dir);
    }
}

// A new download names its answer in the record before its bytes are kept,
// the next run takes it over from there, and starting over leaves an empty
// file and no record, with the hash begun anew.
TEST(part_download, a_new_download_is_recorded_taken_over_and_started_over)
{
    std::wstring dir = temp_folder(L"new_download");
    std::wstring partial = dir + L"\\p.zip.part", record = dir + L"\\p.zip.resume";
    setup_part part = part_of(k_held + k_rest);
    {
        part_download d(&part, 1, 2, partial.c_str(), record.c_str());
        EXPECT_EQ(0, d.take_over());
        EXPECT_EQ(0, d.open()) << "nothing held: a new file";
        EXPECT_EQ(1, d.begin(0, "\"v2\""));
        EXPECT_EQ(record_text("\"v2\"", k_part_url), read_bytes(record));
        EXPECT_EQ(1, d.take((const unsigned char *)k_held.data(), (DWORD)k_held.size()));
    }
    EXPECT_EQ(k_held, read_bytes(partial));

    part_download next(&part, 1, 2, partial.c_str(), record.c_str());
    ASSERT_EQ(1, next.take_over());
    EXPECT_EQ(k_held.size(), next.bytes());
    EXPECT_STREQ("\"v2\"", next.validator());
    ASSERT_EQ(1, next.open());
    EXPECT_EQ(1, next.start_over());
    EXPECT_EQ(0u, next.bytes());
    EXPECT_FALSE(exists(record));
    EXPECT_EQ("", read_bytes(partial));
    EXPECT_EQ(1, next.take((const unsigned char *)k_rest.data(), (DWORD)k_rest.size()));
    next.close();
    EXPECT_EQ(k_rest, read_bytes(partial));
    char digest[k_sha256_text];
    ASSERT_EQ(1, next.digest(digest));
    EXPECT_EQ(sha256_of(k_rest), digest);
    remove_tree(dir);
}

} // namespace
