#include <gtest/gtest.h>
#include <string>
#include "base/text.h"

namespace
{

// A conversion that cannot be whole reports it, and leaves nothing that
// could pass for a name.
TEST(utf8_to_wide, strict_and_whole_or_nothing)
{
    struct {
        std::string text;
        int cap;
        int ok;
        std::wstring out;
    } cases[] = {
        {"1.0", 4, 1, L"1.0"},
        {"1.0", 3, 0, L""},
        {"", 1, 1, L""},
        {"caf\xc3\xa9", 5, 1, L"caf\u00e9"},
        {"caf\xc3", 8, 0, L""},
        {"\xff", 8, 0, L""},
        {"\xed\xa0\x80", 8, 0, L""}, // a lone surrogate
    };
    for (auto &c : cases) {
        std::string row = "text " + testing::PrintToString(c.text) + ", cap " + std::to_string(c.cap) + ", ok " +
                          std::to_string(c.ok) + ", out " + testing::PrintToString(c.out);
        wchar_t out[16] = L"untouched";
        EXPECT_EQ(c.ok, utf8_to_wide(c.text.c_str(), out, c.cap)) << row;
        EXPECT_EQ(c.out, std::wstring(out)) << row;
    }
}

} // namespace
