#include <gtest/gtest.h>
#include <string>
#include "install/reuse.h"
#include "support/fs.h"
#include "support/parts.h"

namespace
{

// A per-user take-over deletes the current version's installed.txt before it
// moves the part's folder out; when the move then fails, nothing left the
// version, and it counts as installed again.
TEST(reuse_part, a_move_that_fails_gives_the_version_its_installed_record_back)
{
    std::wstring v = temp_folder(L"reuse");
    setup_part python = make_part(".", "-", "-", "https://h/VelmorinBuilder-python-3.zip", 'p');
    write_bytes(v + L"\\current.txt", "1.0");
    write_bytes(v + L"\\1.0\\installed.txt", "1.0");
    write_bytes(v + L"\\1.0\\parts.txt", std::string(64, 'p') + "\n");
    write_bytes(v + L"\\1.0\\VelmorinBuilder\\tools\\python\\python.exe", "py");
    // A file where the new version's tools folder would go: the move fails.
    std::wstring staging = v + L"\\2.0.part";
    write_bytes(staging + L"\\VelmorinBuilder\\tools", "a file");
    EXPECT_EQ(0, reuse_part(&python, 1, 1, v.c_str(), staging.c_str(), "2.0", 0));
    EXPECT_EQ("1.0", read_bytes(v + L"\\1.0\\installed.txt"));
    EXPECT_EQ("py", read_bytes(v + L"\\1.0\\VelmorinBuilder\\tools\\python\\python.exe"));

    // Without the obstacle the folder moves, and the version is no longer whole.
    DeleteFileW((staging + L"\\VelmorinBuilder\\tools").c_str());
    EXPECT_EQ(1, reuse_part(&python, 1, 1, v.c_str(), staging.c_str(), "2.0", 0));
    EXPECT_FALSE(exists(v + L"\\1.0\\installed.txt"));
    EXPECT_EQ("py", read_bytes(staging + L"\\VelmorinBuilder\\tools\\python\\python.exe"));
    remove_tree(v);
}

} // namespace
