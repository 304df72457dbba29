#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "install/downloads_cleanup.h"
#include "text/piece_map.h"
#include "text/resume_text.h"
#include "net/sha256.h"
#include "support/fs.h"
#include "support/parts.h"

namespace
{

// The map of an archive of these bytes (under 16 KiB: one piece), naming sha
// as the archive's checksum.
std::string map_of(const std::string &sha, const std::string &bytes)
{
    piece_map_head head = {};
    strcpy(head.sha256, sha.c_str());
    head.size = bytes.size();
    head.pieces = 1;
    map_piece piece = {};
    piece.length = (unsigned)bytes.size();
    strcpy(piece.sha256, sha256_of(bytes).c_str());
    char a[k_map_line_bytes], b[k_map_line_bytes];
    piece_map_head_form(&head, a, sizeof a);
    piece_map_piece_form(&piece, b, sizeof b);
    std::string text = std::string(a) + b;
    piece_map_head check;
    EXPECT_EQ(1, piece_map_read(text.data(), text.size(), &check, NULL, NULL)) << text;
    return text;
}

std::string record()
{
    char text[k_validator_bytes + k_url_bytes];
    resume_record_form("\"etag-1\"", "https://releases.example/o/r/releases/download/1.0/p.zip", text, sizeof text);
    return text;
}

struct file_case {
    std::string name; // in downloads; ending in "\\": a folder, with a file of the user's inside
    std::string bytes;
    bool gone_per_user; // by_hand 0: the setup's own folder, where the name decides
    bool gone_by_hand;  // by_hand 1: only what the bytes prove the setup's goes
};

// Every kind of file a downloads folder may hold, with what each clean-up
// does with it. The checksums of groups without an archive are only names.
std::vector<file_case> every_kind()
{
    const std::string a_bytes = "the setup's archive A", m_bytes = "archive M", g_bytes = "archive G",
                      x_bytes = "archive X";
    const std::string A = sha256_of(a_bytes), M = sha256_of(m_bytes), G = sha256_of(g_bytes), X = sha256_of(x_bytes);
    const std::string W = sha256_of("W's name"), N = sha256_of("N's name"), P = sha256_of("P's name"),
                      Q = sha256_of("Q's name"), R = sha256_of("R's name"), S = sha256_of("S's name"),
                      F = sha256_of("F's name");
    return {
        {A + ".zip", a_bytes, true, true},                        // a verified archive
        {A + ".zip.map", map_of(A, a_bytes), true, true},         // the map of the archive beside it
        {A + ".zip.map.tmp", map_of(A, a_bytes), true, true},     // a map's write stopped before its move
        {W + ".zip", "the user's own zip", true, false},          // an archive with other bytes
        {M + ".zip", m_bytes, true, true},                        //
        {M + ".zip.map", map_of(A, a_bytes), true, false},        // a map naming another checksum
        {G + ".zip", g_bytes, true, true},                        //
        {G + ".zip.map", "the user's notes on G\n", true, false}, // a map that is none
        {N + ".zip.map", map_of(N, "n"), true, false},            // a map without its archive
        {P + ".zip.part", "the first bytes of P", true, true},    // a partial download with its record
        {P + ".zip.resume", record(), true, true},                //
        {P + ".zip.resume.tmp", record(), true, true},            // a record's write stopped before its move
        {Q + ".zip.part", "the user's part", true, false},        // a partial download without a record
        {R + ".zip.resume", record(), true, false},               // a record alone
        {S + ".zip.part", "the first bytes of S", true, false},   // a partial download whose record is none
        {S + ".zip.resume", "not a record", true, false},         //
        {X + ".zip", x_bytes, true, true},                        //
        {X + ".zip.resume.tmp", "not a record", true, false},     // .tmp files that are not what they claim
        {X + ".zip.map.tmp", "not a map", true, false},           //
        {std::string(63, 'a') + "g.zip", "no checksum", false, false},
        {"notes.txt", "the user's notes", false, false},
        {F + ".zip\\", "in a folder of the user's", false, false}, // a folder named like an archive
    };
}

class remove_downloads_kinds : public testing::TestWithParam<int>
{
};

TEST_P(remove_downloads_kinds, deletes_what_the_home_lets_it_prove)
{
    int by_hand = GetParam();
    std::wstring d = temp_folder(L"dlk");
    std::vector<file_case> cases = every_kind();
    for (auto &c : cases) {
        std::wstring path = d + L"\\" + widen(c.name);
        write_bytes(path.back() == L'\\' ? path + L"inside.txt" : path, c.bytes);
    }
    remove_downloads(d.c_str(), nullptr, by_hand);
    for (auto &c : cases) {
        std::wstring path = d + L"\\" + widen(c.name);
        bool gone = by_hand ? c.gone_by_hand : c.gone_per_user;
        if (path.back() == L'\\')
            path += L"inside.txt";
        EXPECT_EQ(gone, !exists(path)) << c.name;
        if (!gone) {
            EXPECT_EQ(c.bytes, read_bytes(path)) << c.name;
        }
    }
    EXPECT_TRUE(exists(d)) << "the folder holds files that stay";
    remove_tree(d);
}

INSTANTIATE_TEST_SUITE_P(by_hand, remove_downloads_kinds, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) { return i.param ? "by_hand" : "per_user"; });

// A second name (a hard link) of a file elsewhere, whose bytes are those of
// the archive its name says: in the per-user home the name goes and the file
// stays whole under its other name; in a home chosen by hand it is no file
// the setup wrote (those have one name) and stays.
TEST(remove_downloads, a_second_name_loses_only_that_name)
{
    for (int by_hand : {0, 1}) {
        std::wstring root = temp_folder(L"dll");
        std::wstring d = root + L"\\downloads", elsewhere = root + L"\\mine.zip";
        std::string bytes = "the user's zip, which a link names after its checksum";
        write_bytes(elsewhere, bytes);
        make_dirs(d);
        std::wstring name = d + L"\\" + widen(sha256_of(bytes)) + L".zip";
        ASSERT_TRUE(CreateHardLinkW(name.c_str(), elsewhere.c_str(), NULL));
        remove_downloads(d.c_str(), nullptr, by_hand);
        EXPECT_EQ(by_hand == 1, exists(name)) << by_hand;
        EXPECT_EQ(bytes, read_bytes(elsewhere)) << by_hand;
        remove_tree(root);
    }
}

// The folder goes when nothing is left in it; a file of the user's keeps it.
TEST(remove_downloads, removes_the_folder_only_when_it_is_empty)
{
    const std::string bytes = "zip";
    struct {
        std::string name, bytes;
        bool folder_gone[2]; // by_hand 0, 1
    } cases[] = {
        {sha256_of(bytes) + ".zip", bytes, {true, true}},
        {std::string(64, 'a') + ".zip", "other bytes", {true, false}},
        {"holiday.jpg", "mine", {false, false}},
    };
    for (auto &c : cases)
        for (int by_hand : {0, 1}) {
            std::wstring d = temp_folder(L"dlf");
            write_bytes(d + L"\\" + widen(c.name), c.bytes);
            remove_downloads(d.c_str(), nullptr, by_hand);
            EXPECT_EQ(c.folder_gone[by_hand], !exists(d)) << c.name << " " << by_hand;
            remove_tree(d);
        }
}

// The current version's archives and the maps the list names for them stay
// for the next update, in either home, whatever their bytes; the rest goes
// as any other file of its kind.
TEST(remove_downloads, keeps_the_current_lists_archives_and_maps)
{
    const std::string now1(64, 'b'), now2(64, 'c'), old_bytes = "an archive of an older list";
    const std::string old = sha256_of(old_bytes);
    setup_list keep = {};
    keep.part_count = 3;
    memcpy(keep.parts[0].sha256, now1.c_str(), 65);
    memcpy(keep.parts[1].sha256, now2.c_str(), 65);
    // Two parts of one archive: its map stays when it is the map of one.
    memcpy(keep.parts[2].sha256, now1.c_str(), 65);
    // The map of part 1 is the list's (it holds "x"); the one beside part
    // 2's archive is a map of that archive, but not the one the list names.
    strcpy(keep.parts[0].map_sha256, sha256_of("x").c_str());
    strcpy(keep.parts[2].map_sha256, std::string(64, 'e').c_str());
    strcpy(keep.parts[1].map_sha256, std::string(64, 'e').c_str());
    struct {
        std::string name, bytes;
        bool gone[2]; // by_hand 0, 1
    } cases[] = {
        {now1 + ".zip", "x", {false, false}},
        {now1 + ".zip.map", "x", {false, false}},
        {now2 + ".zip", "x", {false, false}},
        {now2 + ".zip.map", map_of(now2, "x"), {true, true}},
        {now1 + ".zip.part", "x", {true, true}},
        {now1 + ".zip.resume", record(), {true, true}},
        {now1 + ".zip.map.tmp", "x", {true, false}},
        {old + ".zip", old_bytes, {true, true}},
        {old + ".zip.map", map_of(old, old_bytes), {true, true}},
        {old + ".zip.resume.tmp", record(), {true, true}},
        {now2 + ".zip.map.old", "x", {false, false}},
        {"notes.txt", "x", {false, false}},
    };
    for (int by_hand : {0, 1}) {
        std::wstring d = temp_folder(L"dlc");
        for (auto &c : cases)
            write_bytes(d + L"\\" + widen(c.name), c.bytes);
        remove_downloads(d.c_str(), &keep, by_hand);
        for (auto &c : cases) {
            std::wstring path = d + L"\\" + widen(c.name);
            EXPECT_EQ(c.gone[by_hand], !exists(path)) << c.name << " " << by_hand;
            if (!c.gone[by_hand]) {
                EXPECT_EQ(c.bytes, read_bytes(path)) << c.name << " " << by_hand;
            }
        }
        remove_tree(d);
    }
}

} // namespace
