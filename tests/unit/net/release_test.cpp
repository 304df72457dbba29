#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include "app/app.h"
#include "text/cmdline_text.h"
#include "net/net.h"
#include "support/fs.h"

namespace
{

// The list's address for a command line, as a run forms it: the line is read
// into its options, and the tag they hold decides.
std::string list_address(const wchar_t *cmdline)
{
    // Static, so the options outlive the call: a row without a usable --tag that follows a row
    // with one gets the nightly address only if read_options clears the earlier tag.
    static setup_options opt;
    read_options(reinterpret_cast<const char16_t *>(cmdline), &opt);
    char url[1024];
    manifest_url(opt.tag, url);
    return url;
}

const std::string O = VELMORIN_ORIGIN;
const std::string LIST = O + "/Velmorin/Velmorin/releases/download/";

struct url_case {
    const wchar_t *cmdline;
    const char *env; // VELMORIN_SETUP_LIST: NULL unset; "" present and empty, which only a child can have (below)
    std::string url;
};

// The fixed start is 23 characters long, so the whole is 1023 and, with its ending NUL, exactly
// fills the 1024-byte buffer in list_address. OVER1024 has one 'y' more, and that 'y' is what must
// be cut.
const std::string OVER1023 = "https://mirror.example/" + std::string(1023 - 23, 'o');
const std::string OVER1024 = OVER1023 + "y";

TEST(manifest_url, table)
{
    // The row keeps only a pointer into this string, so it must live as long as the table. Of the
    // 200 characters, 127 are expected in the address.
    std::wstring tag200 = L"--tag " + std::wstring(200, L'a');
    // A tag that ends in a count, "-g" and lowercase hex digits, with or without "-dirty", falls
    // back to nightly, as do tags with characters such as '/', '+' or an accented letter. Near
    // misses stay ordinary tags: 12-g3fa9 has nothing before the count, g3FA9 has capitals, and a
    // bare "-g" has no digits after it. When --tag is repeated, the first one counts.
    const url_case cases[] = {
        {L"", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--cli --launch", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag 2.3.0", NULL, LIST + "2.3.0/velmorin-setup.txt"},
        {L"--cli --tag \"2.3.0\" --repair", NULL, LIST + "2.3.0/velmorin-setup.txt"},
        {L"--tag    2.3.0", NULL, LIST + "2.3.0/velmorin-setup.txt"},
        {L"--tag \" \"2.3.0", NULL, LIST + "2.3.0/velmorin-setup.txt"},
        {L"--tag 2.3.0-12-g3fa9c1d", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag 2.3.0-12-g3fa9c1d-dirty", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag 2.3.0-dirty", NULL, LIST + "2.3.0-dirty/velmorin-setup.txt"},
        {L"--tag 12-g3fa9", NULL, LIST + "12-g3fa9/velmorin-setup.txt"},
        {L"--tag 2.3.0-x-g3fa9", NULL, LIST + "2.3.0-x-g3fa9/velmorin-setup.txt"},
        {L"--tag 2.3.0-12-g3FA9", NULL, LIST + "2.3.0-12-g3FA9/velmorin-setup.txt"},
        {L"--tag 2.3.0-12-g", NULL, LIST + "2.3.0-12-g/velmorin-setup.txt"},
        {L"--tag a/b", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag 1+2", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag v\u00e9", NULL, LIST + "nightly/velmorin-setup.txt"},
        {tag200.c_str(), NULL, LIST + std::string(127, 'a') + "/velmorin-setup.txt"},
        {L"--tags 2.3.0", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag ", NULL, LIST + "nightly/velmorin-setup.txt"},
        {L"--tag 1 --tag 2", NULL, LIST + "1/velmorin-setup.txt"},
        {L"--tag 2.3.0", "https://mirror.example/x.txt", "https://mirror.example/x.txt"},
        // An override is kept up to 1023 bytes and cut after them.
        {L"", OVER1023.c_str(), OVER1023},
        {L"", OVER1024.c_str(), OVER1023},
    };
    for (const url_case &c : cases) {
        // An empty value removes the variable here, so a row with NULL doesn't inherit the
        // override of the row before it.
        _putenv_s("VELMORIN_SETUP_LIST", c.env ? c.env : "");
        EXPECT_EQ(c.url, list_address(c.cmdline)) << "command line: " << testing::PrintToString(c.cmdline)
                                                  << ", VELMORIN_SETUP_LIST: " << (c.env ? c.env : "(unset)");
    }
    // The last row leaves an override set, which would otherwise reach the tests that run after
    // this one.
    _putenv_s("VELMORIN_SETUP_LIST", "");
}

// A parent that passes VELMORIN_SETUP_LIST= (present, empty) must get the
// default address. getenv reads the runtime's own copy of the environment,
// taken when the process starts, and _putenv_s with "" removes a variable
// from it: inside one process the variable cannot be made present and empty.
// So the rows run in a child (gtest's death-test child, started with this
// process's environment block), after SetEnvironmentVariableW(name, L"") left
// the variable there with an empty value. The child first checks that its
// getenv sees it so, then writes the address of each row to a file, a line each.
TEST(manifest_url, empty_override_is_ignored)
{
    const url_case cases[] = {
        {L"", "", LIST + "nightly/velmorin-setup.txt"},
        {L"--tag 2.3.0", "", LIST + "2.3.0/velmorin-setup.txt"},
    };
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // The child runs this body again, so the file's name must not depend on the process.
    std::wstring out = std::wstring(base) + L"vt_empty_override.txt";
    // Without this, a file left by an earlier run could be compared in place of the child's
    // output.
    DeleteFileW(out.c_str());
    ASSERT_TRUE(SetEnvironmentVariableW(L"VELMORIN_SETUP_LIST", L""));
    EXPECT_EXIT(
        {
            const char *seen = getenv("VELMORIN_SETUP_LIST");
            if (!seen || seen[0])
                ExitProcess(2);
            HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            for (const url_case &c : cases) {
                // The lines are written in row order, which is how the parent matches them to the
                // rows afterwards.
                std::string url = list_address(c.cmdline);
                DWORD done = 0;
                WriteFile(h, url.data(), (DWORD)url.size(), &done, NULL);
                WriteFile(h, "\n", 1, &done, NULL);
            }
            CloseHandle(h);
            ExitProcess(0);
        },
        testing::ExitedWithCode(0), "")
        << "exit 2: the child's getenv did not see the variable present and empty";
    // A NULL value deletes the variable, where L"" would leave it present and empty for children
    // started later.
    SetEnvironmentVariableW(L"VELMORIN_SETUP_LIST", NULL);
    std::string got = read_bytes(out);
    DeleteFileW(out.c_str());
    for (const url_case &c : cases) {
        // With no line break left, nl is npos: substr then takes the whole rest, and got becomes
        // empty. A missing line is thus compared as empty text and fails its row.
        size_t nl = got.find('\n');
        EXPECT_EQ(c.url, got.substr(0, nl)) << "command line: " << testing::PrintToString(c.cmdline);
        got = nl == std::string::npos ? "" : got.substr(nl + 1);
    }
}

} // namespace
