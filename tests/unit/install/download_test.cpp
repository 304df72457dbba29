#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "install/download.h"
#include "install/part_download.h"
#include "net/api_fallback.h"
#include "net/retry.h"
#include "net/sha256.h"
#include "support/fake_platform.h"
#include "support/fs.h"

namespace
{

// What one attempt gives: its result and the answer's status.
struct outcome {
    attempt_result got;
    DWORD status;
};

const outcome D200 = {attempt_done, 200}, F0 = {attempt_failed, 0}, F404 = {attempt_failed, 404},
              F500 = {attempt_failed, 500}, P200 = {attempt_progressed, 200}, R416 = {attempt_retry, 416},
              S0 = {attempt_stop, 0};

const char k_url[] = "https://releases.example/o/r/releases/download/1.0/p.zip";

int api_knows(const char *, char *out, DWORD *status)
{
    strcpy(out, "https://objects.example/p.zip");
    *status = 200;
    return 1;
}

int api_does_not_know(const char *, char *, DWORD *status)
{
    *status = 404;
    return 0;
}

// The schedule of a fetch: which attempts are made, the waits between them
// (what the line shows and what the platform is asked to sleep, in the
// build's wait unit, alike), and what the fetch gives.
// A part's attempts go to the release API's address every second time when
// it has one ('a'), else to the part's own ('u').
TEST(fetch_with_waits, schedule_table)
{
    // Progress uses up no attempt and starts the waits over.
    const std::vector<outcome> eight(8, F500), progress = {F500, F500, P200, F500, F500, F500, F500, F500, F500};
    struct {
        const char *name;
        std::vector<outcome> attempts; // what each attempt gives, in order
        int result;
        std::vector<int> waits;
        DWORD last;
        const char *addresses;
        bool api = true; // the release API has a direct address
    } cases[] = {
        {"done at once", {D200}, 1, {}, 200, "u"},
        {"a status that earns no retry", {F404}, 0, {}, 404, "u"},
        {"retried until done", {F500, F0, D200}, 1, {3, 6}, 200, "uau"},
        {"retried until done, no direct address", {F500, F0, D200}, 1, {3, 6}, 200, "uuu", false},
        {"a retry ended by a status that earns none", {F500, F404}, 0, {3}, 404, "ua"},
        {"eight failures", eight, 0, {3, 6, 12, 20, 30, 45, 60}, 500, "uauauaua"},
        {"progress between failures", progress, 0, {3, 6, 3, 6, 12, 20, 30}, 500, "uauauauau"},
        {"a continuation refused is retried whatever its status", {R416, D200}, 1, {3}, 200, "ua"},
        {"a stop ends at once", {F500, S0}, 0, {3}, 0, "ua"},
    };
    for (auto &c : cases) {
        fake_platform fake;
        fake.wait_unit = 20; // a second of the waits as the test build counts it
        platform_scope use(fake);
        size_t made = 0;
        std::vector<int> shown;
        std::string addresses;
        DWORD last = 777;
        int r = fetch_with_waits(
            [&](int n, DWORD *answer) {
                EXPECT_EQ((int)made + 1, n) << c.name;
                char direct[k_url_bytes];
                DWORD api = 0;
                const char *url = attempt_address(k_url, n, direct, &api, c.api ? api_knows : api_does_not_know);
                addresses += url == direct ? 'a' : 'u';
                if (made == c.attempts.size()) {
                    ADD_FAILURE() << c.name << ": an attempt more than the table has";
                    return attempt_stop;
                }
                outcome o = c.attempts[made++];
                *answer = o.status;
                return o.got;
            },
            [&](DWORD answer, int seconds) {
                EXPECT_EQ(c.attempts[made - 1].status, answer) << c.name << ": the line names the last status";
                shown.push_back(seconds);
            },
            &last);
        EXPECT_EQ(c.result, r) << c.name;
        EXPECT_EQ(c.attempts.size(), made) << c.name;
        EXPECT_EQ(c.waits, shown) << c.name;
        std::vector<DWORD> slept;
        for (int seconds : c.waits)
            slept.push_back((DWORD)seconds * 20);
        EXPECT_EQ(slept, fake.pauses) << c.name;
        EXPECT_EQ(c.last, last) << c.name;
        EXPECT_EQ(c.addresses, addresses) << c.name;
    }
}

std::string sha256_of(const std::string &bytes)
{
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, bytes.data(), (DWORD)bytes.size());
    char out[k_sha256_text];
    sha256_end(&s, out);
    return out;
}

std::string record_text(const char *validator, const char *url)
{
    char text[k_validator_bytes + k_url_bytes + 2];
    resume_record_form(validator, url, text, sizeof text);
    return text;
}

setup_part part_of(const std::string &whole)
{
    setup_part part;
    memset(&part, 0, sizeof part);
    strcpy(part.url, k_url);
    part.size = whole.size();
    strcpy(part.sha256, sha256_of(whole).c_str());
    return part;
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
        {"the part's own bytes", file, k_url, true, file},
        {"a record of another address", file, "https://releases.example/o/r/releases/download/0.9/p.zip", false, none},
        {"no record", file, NULL, false, none},
        {"a record without bytes", none, k_url, false, none},
        {"a folder at the partial's name", folder, k_url, false, folder},
        {"a second name of a file elsewhere", second_name, k_url, false, none},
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
        EXPECT_EQ(record_text("\"v2\"", k_url), read_bytes(record));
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

// The paths beside the archive that do not fit give the message of the
// home's kind, before anything is fetched.
TEST(download_part, a_partial_path_that_does_not_fit_fails_with_the_message_of_the_home_kind)
{
    std::wstring archive = L"C:\\" + std::wstring(252, L'a') + L".zip"; // 259 characters
    setup_part part = part_of("x");
    struct {
        int portable;
        std::wstring message;
    } cases[] = {
        {1, L"A path in this portable installation is too long for the Windows setup. Use a shorter Builder home."},
        {0, L"A path in the Builder home is too long for the Windows setup (" + (archive + L".part").substr(0, 259) +
                L"...). Use a shorter Builder home."},
    };
    for (auto &c : cases) {
        home_layout layout = {};
        layout.portable = c.portable;
        wcscpy(layout.downloads, L"C:\\");
        result r = download_part(&part, 1, 1, &layout, archive.c_str(), 0);
        EXPECT_TRUE(r.failed()) << c.portable;
        EXPECT_EQ(c.message, r.message()) << c.portable;
    }
}

} // namespace
