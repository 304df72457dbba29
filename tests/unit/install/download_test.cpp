#include <gtest/gtest.h>
#include <string>
#include "install/download.h"
#include "support/parts.h"

namespace
{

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
