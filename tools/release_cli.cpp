// The helpers every command of velmorin-release uses (release_cli.h): the
// usage, files, counts, and the list judged by the setup's own reader, with
// the field it refuses named, since "the setup refuses the list" alone leaves
// a publisher to guess which of a dozen fields is wrong.
#include "release_cli.h"
#include <stddef.h>
#include <string.h>
#include <openssl/evp.h>
#include "text/cmdline_text.h"
#include "text/release_text.h"

int refuse(const std::string &why)
{
    fprintf(stderr, "velmorin-release: %s\n", why.c_str());
    return 1;
}

void print_usage(FILE *to)
{
    fprintf(to, "usage: velmorin-release pack ARCHIVE PATH...\n"
                "       velmorin-release make --tag TAG --run RUN --base URL [--out FILE] [--sign KEYFILE]\n"
                "                             --part ARCHIVE DIR RENAME_FROM RENAME_TO ...\n"
                "       velmorin-release check [--dir FOLDER] [--key PIN]... [--exe EXE [--ca ROOTS]] [LIST]\n"
                "       velmorin-release keygen KEYFILE\n"
                "       velmorin-release pin KEYFILE\n"
                "       velmorin-release --help | --version\n");
}

int usage()
{
    print_usage(stderr);
    return 2;
}

bool read_file(const std::string &path, std::string &text)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool hash_file(const std::string &path, std::string &hex, unsigned long long &size)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
    static unsigned char buf[1 << 20];
    size = 0;
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        ok = EVP_DigestUpdate(c, buf, n) == 1;
        size += n;
    }
    ok = ok && !ferror(f);
    fclose(f);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(c, d, &len) == 1 && len == 32;
    EVP_MD_CTX_free(c);
    if (!ok)
        return false;
    char text[65];
    for (int i = 0; i < 32; i++)
        snprintf(text + 2 * i, 3, "%02x", d[i]);
    hex = text;
    return true;
}

int write_whole(const std::string &path, const std::string &bytes)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return refuse("cannot write " + tmp);
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return refuse("cannot write " + path);
    }
    return 0;
}

std::string base_name(const std::string &path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string pin_head(const std::string &pin)
{
    return pin.substr(0, 12) + "...";
}

std::string counted(unsigned long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The list reader's rule, which the version folder's name needs.
static const char k_tag_name_rule[] =
    "a tag names the version's folder: letters, digits and ._+- only, not ending in a dot, no device name (CON, "
    "NUL, COM1...) and no ending of the setup's own files beside the versions (.part, .gone, .tmp, current.txt...)";

std::string tag_problem(const std::string &tag)
{
    if (tag.size() >= k_tag_bytes)
        return "a tag has at most 127 characters";
    // The setup's own reader of "--tag" decides which characters a tag may
    // hold: a tag it does not give back whole is one no user can ask for.
    std::u16string line = u"--tag ";
    for (unsigned char c : tag)
        line += (char16_t)c;
    char taken[k_tag_bytes];
    if (tag_option(line.c_str(), taken) != 1 || tag != taken)
        return "a tag holds letters, digits, \".\", \"_\" and \"-\" only, the characters a setup's --tag takes";
    if (!tag_name_ok(tag.c_str()))
        return k_tag_name_rule;
    return "";
}

const char k_run_rule[] =
    "a relative path of letters, digits and ._+-, with / or \\ between names, none ending in a dot";
const char k_dir_rule[] = "\".\" or a relative path of letters, digits and ._+-, with / or \\ between names, none "
                          "ending in a dot";
const char k_rename_rule[] = "\"-\" or one name of letters, digits and ._+-, not ending in a dot";
const char k_url_rule[] = "must start with https://: setups download over HTTPS only";

namespace
{

// A list the setup accepts, to try one field of another list in.
setup_list accepted_list()
{
    setup_list l;
    memset(&l, 0, sizeof l);
    snprintf(l.tag, sizeof l.tag, "t");
    snprintf(l.run, sizeof l.run, "r");
    l.part_count = 1;
    setup_part &p = l.parts[0];
    memset(p.sha256, '0', k_sha256_text - 1);
    snprintf(p.url, sizeof p.url, "https://h/x");
    snprintf(p.dir, sizeof p.dir, ".");
    snprintf(p.rename_from, sizeof p.rename_from, "-");
    snprintf(p.rename_to, sizeof p.rename_to, "-");
    return l;
}

bool refused(const setup_list &probe)
{
    return check_setup_list(&probe, "") == LIST_BAD_NAME;
}

// The field the setup refuses, told by trying each alone in a list it
// accepts: the setup's own checks decide, and this only names what they say.
std::string refused_field(const setup_list &list)
{
    const setup_list good = accepted_list();
    setup_list probe = good;
    memcpy(probe.tag, list.tag, sizeof probe.tag);
    if (refused(probe))
        return "the tag \"" + std::string(list.tag) + "\" is not accepted: " + k_tag_name_rule;
    probe = good;
    memcpy(probe.run, list.run, sizeof probe.run);
    if (refused(probe))
        return "the run path \"" + std::string(list.run) + "\" is not accepted: " + k_run_rule;
    for (unsigned k = 0; k < list.part_count; k++) {
        const setup_part &p = list.parts[k];
        std::string part = "part " + std::to_string(k + 1) + ": ";
        // The reader keeps no address for a part whose address is over 1023
        // bytes: say so, since nothing in the line looks wrong to the eye.
        if (!p.url[0])
            return part + "the address is over 1023 bytes; the setup refuses an address it cannot keep whole";
        // In the order the message should name them: the address first, as
        // the field a publisher most often gets wrong by hand.
        const struct {
            const char *name;
            size_t offset, size;
            std::string rule;
        } fields[] = {
            {"the address", offsetof(setup_part, url), sizeof p.url, k_url_rule},
            {"the checksum", offsetof(setup_part, sha256), sizeof p.sha256,
             "is not accepted: the archive's SHA-256 in 64 lower-case hex digits"},
            {"folder", offsetof(setup_part, dir), sizeof p.dir, std::string("is not accepted: ") + k_dir_rule},
            {"rename_from", offsetof(setup_part, rename_from), sizeof p.rename_from,
             std::string("is not accepted: ") + k_rename_rule},
            {"rename_to", offsetof(setup_part, rename_to), sizeof p.rename_to,
             std::string("is not accepted: ") + k_rename_rule},
        };
        for (const auto &f : fields) {
            probe = good;
            const char *value = (const char *)&p + f.offset;
            memcpy((char *)&probe.parts[0] + f.offset, value, f.size);
            if (refused(probe))
                return part + f.name + " \"" + value + "\" " + f.rule;
        }
    }
    return "the setup refuses a name, checksum or address in the list";
}

} // namespace

int check_text(const std::string &text, setup_list &list)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    parse_setup_list(buf.data(), &list);
    switch (check_setup_list(&list, "")) {
    case LIST_UNREADABLE:
        return refuse("the list lacks a tag, a run path or a part");
    case LIST_BAD_NAME:
        return refuse(refused_field(list));
    }
    return 0;
}

int simulate(const setup_list &list, const std::vector<std::string> &archives, check_result &r)
{
    const char *paths[k_max_parts];
    for (size_t k = 0; k < archives.size() && k < k_max_parts; k++)
        paths[k] = archives[k].c_str();
    simulate_install(&list, paths, &r);
    return r.refusals ? 1 : 0;
}
