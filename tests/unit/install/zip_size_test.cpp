#include <gtest/gtest.h>
#include <string>
#include "install/zip_size.h"
#include "support/fs.h"
#include "support/zips.h"

TEST(zip_text, archive_unpacked_reads_a_file)
{
    std::wstring dir = temp_folder(L"zip_size");
    std::wstring python = dir + L"\\python.zip", garbled = dir + L"\\garbled.zip", big = dir + L"\\big.zip";
    write_bytes(python, std::string((const char *)python_zip, sizeof python_zip));
    std::string cut((const char *)python_zip, sizeof python_zip - 1);
    write_bytes(garbled, cut);
    zip_extent got;
    EXPECT_EQ(1, archive_unpacked(python.c_str(), &got));
    EXPECT_EQ(906u, got.bytes);
    EXPECT_EQ(3u, got.entries);
    EXPECT_EQ(2u, got.files);
    EXPECT_EQ(0, archive_unpacked(garbled.c_str(), &got));
    EXPECT_EQ(0u, got.bytes + got.entries + got.files);
    EXPECT_EQ(0, archive_unpacked((dir + L"\\missing.zip").c_str(), &got));
    EXPECT_EQ(0, archive_unpacked(dir.c_str(), &got)) << "a folder";
    // Opened for reading only beside a writer: no writer may change it meanwhile.
    {
        HANDLE w = CreateFileW(python.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                               0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, w);
        EXPECT_EQ(0, archive_unpacked(python.c_str(), &got));
        CloseHandle(w);
    }
    // A directory of 64 MiB is read, one of a byte more is not: 1023 headers
    // with the longest comment and one that makes up the rest.
    for (unsigned long long over : {0, 1}) {
        zip_form f;
        unsigned long long header = 46 + 1 + 65535, rest = k_zip_directory_max_bytes - 1023 * header;
        f.entries.assign(1023, zip_entry{"f", 7, 0, 65535, 0});
        f.entries.push_back(zip_entry{"g", 9, 0, (unsigned)(rest - 47 + over), 0});
        zip_bytes z = build(f);
        ASSERT_EQ(k_zip_directory_max_bytes + over, z.end - z.dir);
        write_bytes(big, z.data);
        EXPECT_EQ(over ? 0 : 1, archive_unpacked(big.c_str(), &got)) << over;
        EXPECT_EQ(over ? 0 : 7 * 1023 + 9, got.bytes) << over;
        EXPECT_EQ(over ? 0 : 1024u, got.entries) << over;
        // The same bytes in memory read alike: only the cap refuses them.
        EXPECT_EQ(1, read_zip(z.data, &got)) << over;
    }
    remove_tree(dir);
}
