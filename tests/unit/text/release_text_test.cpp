/*
 * Checks three text helpers for release files: one splits a download link, one forms the address
 * of the release API, one picks a file's address out of the JSON answer. Links and answers are
 * built on VELMORIN_ORIGIN, so the expectations follow it. Several lengths in the tables sit on
 * both sides of what the fixed buffers hold with their NUL.
 */
#include <gtest/gtest.h>
#include <string>
#include "text/release_text.h"

namespace
{

// Has to stay above A1023, which takes its length from this string: constants of one file are
// initialised in the order they are written.
const std::string O = VELMORIN_ORIGIN;

// One link and what its split must give. Refused links state only link and ok, since the outputs
// are not looked at then.
struct link_case {
    std::string link;
    int ok;
    const char *repo = NULL, *tag = NULL, *file = NULL;
    int latest = 0;
};

// At file scope because the table keeps bare c_str() pointers, which a temporary string would
// leave dangling.
const std::string T255(255, 't');
const std::string F259(259, 'f');

// The origin must be followed by a slash, so O with an x behind it is refused, as is a file name
// with ?, # or a further slash. An empty tag passes and comes back empty with latest 0, which
// tells it from the latest form.
TEST(release_link_split, forms)
{
    const link_case cases[] = {
        {O + "/Velmorin/Velmorin/releases/download/2.3.0/velmorin-setup.txt", 1, "Velmorin/Velmorin", "2.3.0",
         "velmorin-setup.txt", 0},
        {O + "/a/b/releases/latest/download/part.zip", 1, "a/b", "", "part.zip", 1},
        {O + "/a/b/releases/download//part.zip", 1, "a/b", "", "part.zip", 0},
        {"https://elsewhere.example/a/b/releases/download/1/x.zip", 0},
        {O + "x/a/b/releases/download/1/x.zip", 0},
        {O + "/a/b/releases/tag/1/x.zip", 0},
        {O + "/a/b/releases/download/1/", 0},
        {O + "/a/b/releases/download/1/x.zip?raw=1", 0},
        {O + "/a/b/releases/download/1/x#y", 0},
        {O + "/a/b/releases/download/1/sub/x.zip", 0},
        {O + "/a/b/releases/download/1", 0},
        {O + "/a", 0},
        {O + "/" + std::string(254, 'o') + "/r/releases/latest/download/x", 0},
        {O + "/" + std::string(253, 'o') + "/r/releases/latest/download/x", 1, NULL, "", "x", 1},
        {O + "/a/b/releases/download/" + std::string(256, 't') + "/x", 0},
        {O + "/a/b/releases/latest/download/" + std::string(260, 'f'), 0},
        // The longest tag and file name that the buffers keep whole.
        {O + "/a/b/releases/download/" + std::string(255, 't') + "/x", 1, "a/b", T255.c_str(), "x", 0},
        {O + "/a/b/releases/latest/download/" + std::string(259, 'f'), 1, "a/b", "", F259.c_str(), 1},
    };
    for (const link_case &c : cases) {
        // Owner and repository share one buffer: 253 letters, the slash and r make 255 characters
        // and fit with the NUL, 254 letters do not.
        char repo[256], tag[256], file[260];
        // Neither 0 nor 1, so a split that succeeds without setting it fails the comparison.
        int latest = -1;
        int r = release_link_split(c.link.c_str(), O.c_str(), repo, tag, &latest, file);
        EXPECT_EQ(c.ok, r) << c.link;
        if (r && c.ok) {
            // NULL marks the row with the 253-letter owner, whose repository text is not compared.
            if (c.repo) {
                EXPECT_STREQ(c.repo, repo);
            }
            EXPECT_STREQ(c.tag, tag);
            EXPECT_STREQ(c.file, file);
            EXPECT_EQ(c.latest, latest);
        }
    }
    char api[1024];
    api_address(O.c_str(), "Velmorin/Velmorin", "2.3.0", api);
    EXPECT_EQ(O + "/api/v1/repos/Velmorin/Velmorin/releases/tags/2.3.0", api);
    api_address(O.c_str(), "Velmorin/Velmorin", NULL, api);
    EXPECT_EQ(O + "/api/v1/repos/Velmorin/Velmorin/releases/latest", api);
}

// One API answer and the path expected behind the origin. The body is a std::string because some
// rows hold NUL bytes.
struct answer_case {
    const char *what;
    std::string body;
    const char *file;
    const char *want; // NULL: not found
};

// The path that makes an address of exactly 1023 bytes on the origin.
const std::string A1023 = "/" + std::string(1023 - O.size() - 1, 'x');

TEST(api_answer_asset, scan)
{
    const std::string u = O + "/dl/1";
    const answer_case cases[] = {
        {"plain",
         "{\"tag_name\":\"x\",\"assets\":[{\"name\":\"a.zip\",\"browser_download_url\":\"" + O +
             "/dl/a\"},{\"name\":\"velmorin-setup.txt\",\"size\":3,\"browser_download_url\":\"" + u + "\"}]}",
         "velmorin-setup.txt", "/dl/1"},
        {"blanks around the colon", "{\"name\" \t:\r\n \"f\", \"browser_download_url\"\n:\n\"" + u + "\"}", "f",
         "/dl/1"},
        {"tag_name and full_name are not the name key",
         "{\"tag_name\":\"f\",\"full_name\":\"f\",\"assets\":[{\"name\":\"f\",\"browser_download_url\":\"" + u +
             "\"}]}",
         "f", "/dl/1"},
        {"brace before the address",
         "[{\"name\":\"f\",\"uploader\":{\"login\":\"x\"},\"browser_download_url\":\"" + u +
             "\"},{\"name\":\"f\",\"browser_download_url\":\"" + u + "\"}]",
         "f", NULL},
        {"escaped quote in the name", "{\"name\":\"a\\\"b\",\"browser_download_url\":\"" + u + "\"}", "a\"b", "/dl/1"},
        {"\\u escape never matches the real character",
         "{\"name\":\"\\u00e9.zip\",\"browser_download_url\":\"" + u + "\"}", "\xc3\xa9.zip", NULL},
        {"\\u escape read literally", "{\"name\":\"\\u00e9.zip\",\"browser_download_url\":\"" + u + "\"}", "u00e9.zip",
         "/dl/1"},
        {"escaped slashes",
         "{\"name\":\"f\",\"browser_download_url\":\"" + std::string("https:\\/\\/") + O.substr(8) + "\\/dl\\/1\"}",
         "f", "/dl/1"},
        {"address on another host", "{\"name\":\"f\",\"browser_download_url\":\"https://evil.example/f\"}", "f", NULL},
        {"address on a longer host", "{\"name\":\"f\",\"browser_download_url\":\"" + O + ".evil.example/f\"}", "f",
         NULL},
        {"no such file", "{\"name\":\"g\",\"browser_download_url\":\"" + u + "\"}", "f", NULL},
        {"name without a string value", "{\"name\":7,\"name\":\"f\",\"browser_download_url\":\"" + u + "\"}", "f",
         "/dl/1"},
        {"no brace after the address", "{\"name\":\"f\",\"browser_download_url\":\"" + u + "\"", "f", NULL},
        {"body ends in the address", "{\"name\":\"f\",\"browser_download_url\":\"" + O + "/dl", "f", NULL},
        {"body ends in the name", "{\"name\":\"f", "f", NULL},
        {"body ends after the key", "{\"name\"", "f", NULL},
        {"address over 1023 bytes",
         "{\"name\":\"f\",\"browser_download_url\":\"" + O + "/" + std::string(1100, 'x') + "\"}", "f", NULL},
        {"address of 1023 bytes", "{\"name\":\"f\",\"browser_download_url\":\"" + O + A1023 + "\"}", "f",
         A1023.c_str()},
        {"address of 1024 bytes", "{\"name\":\"f\",\"browser_download_url\":\"" + O + A1023 + "x\"}", "f", NULL},
        {"raw NUL byte in a name",
         "[{\"name\":\"f" + std::string(1, '\0') + "x\",\"browser_download_url\":\"" + O +
             "/dl/a\"},{\"name\":\"f\",\"browser_download_url\":\"" + u + "\"}]",
         "f", "/dl/1"},
        {"raw NUL byte ends no name",
         "{\"name\":\"f" + std::string(1, '\0') + "\",\"browser_download_url\":\"" + u + "\"}", "f", NULL},
    };
    for (const answer_case &c : cases) {
        // 1023 bytes and the NUL fill it exactly.
        char out[1024];
        int r = api_answer_asset(c.body.data(), c.body.size(), c.file, O.c_str(), out);
        EXPECT_EQ(c.want ? 1 : 0, r) << c.what;
        // want is tested before it is used, as adding a NULL pointer to a string is undefined.
        if (c.want && r) {
            EXPECT_EQ(O + c.want, out) << c.what;
        }
    }
}

} // namespace
