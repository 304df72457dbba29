// Release tooling for the people who publish releases: writes a release's
// setup list (velmorin-setup.txt) from its part archives, and checks a
// finished list against the archives beside it. Every name, checksum and
// address goes through the very code that the setup reads the list with, so a
// list that this tool writes is one the setup accepts; and both commands run
// the install in memory over the archives' entries (release_check.cpp), so a
// release that would install broken is refused before users try it.
//
//   velmorin-release make --tag TAG --run RUN --base URL [--out FILE]
//                         --part ARCHIVE DIR RENAME_FROM RENAME_TO ...
//   velmorin-release check [--dir FOLDER] LIST
//
// DIR is "." for the version folder itself; RENAME_FROM and RENAME_TO are "-"
// for none. Exit codes: 0 done (warnings may have been printed), 1 refused
// (nothing written), 2 usage.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include "install/setup_list.h"
#include "release_check.h"

namespace {

struct part_arg {
    std::string archive, dir, from, to;
};

int refuse(const std::string &why)
{
    fprintf(stderr, "velmorin-release: %s\n", why.c_str());
    return 1;
}

int usage()
{
    fprintf(stderr, "usage: velmorin-release make --tag TAG --run RUN --base URL [--out FILE]\n"
                    "                         --part ARCHIVE DIR RENAME_FROM RENAME_TO ...\n"
                    "       velmorin-release check [--dir FOLDER] LIST\n");
    return 2;
}

// The file's SHA-256 as 64 lowercase hex digits and its size; false when it
// cannot be read.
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

// Runs the install in memory; 1 when a finding refuses the release.
int simulate(const setup_list &list, const std::vector<std::string> &archives, check_result &r)
{
    const char *paths[k_max_parts];
    for (size_t k = 0; k < archives.size() && k < k_max_parts; k++)
        paths[k] = archives[k].c_str();
    simulate_install(&list, paths, &r);
    return r.refusals ? 1 : 0;
}

std::string base_name(const std::string &path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// What the setup would make of the text; the exact message for each refusal.
int check_text(const std::string &text, setup_list &list)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    parse_setup_list(buf.data(), &list);
    switch (check_setup_list(&list, "")) {
    case LIST_UNREADABLE:
        return refuse("the list lacks a tag, a run path or a part");
    case LIST_BAD_NAME:
        // The reader keeps no address for a part whose address is over 1023
        // bytes: say so, since nothing in the line looks wrong to the eye.
        for (unsigned k = 0; k < list.part_count; k++)
            if (!list.parts[k].url[0])
                return refuse("part " + std::to_string(k + 1) +
                              ": the address is over 1023 bytes; the setup refuses an address it cannot keep whole");
        return refuse("the setup refuses a name, checksum or address in the list");
    }
    return 0;
}

int field_error(size_t k, const char *field, const std::string &value, const char *rule)
{
    return refuse("part " + std::to_string(k) + ": " + field + " \"" + value + "\" " + rule);
}

int make(int argc, char **argv)
{
    std::string tag, run, base, out = "velmorin-setup.txt";
    std::vector<part_arg> parts;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--tag" && i + 1 < argc)
            tag = argv[++i];
        else if (a == "--run" && i + 1 < argc)
            run = argv[++i];
        else if (a == "--base" && i + 1 < argc)
            base = argv[++i];
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--part" && i + 4 < argc) {
            parts.push_back({argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]});
            i += 4;
        } else
            return usage();
    }
    if (tag.empty() || run.empty() || base.empty() || parts.empty())
        return usage();
    if (tag.size() >= k_tag_bytes || !list_name_ok(tag.c_str(), 0))
        return refuse("the tag \"" + tag + "\" is not accepted (letters, digits and ._+- only, at most 127)");
    if (run.size() >= k_path_chars || !list_name_ok(run.c_str(), 1))
        return refuse("the run path \"" + run + "\" is not accepted (a relative path of letters, digits and ._+-)");
    if (parts.size() > k_max_parts)
        return refuse("a setup list holds at most 16 parts, not " + std::to_string(parts.size()));
    while (!base.empty() && base.back() == '/')
        base.pop_back();

    std::string text = "tag " + tag + "\nrun " + run + "\n";
    for (size_t k = 1; k <= parts.size(); k++) {
        const part_arg &p = parts[k - 1];
        if (p.dir.size() >= k_path_chars || (p.dir != "." && !list_name_ok(p.dir.c_str(), 1)))
            return field_error(k, "folder", p.dir, "is not accepted (\".\" or a relative path)");
        if (p.from.size() >= k_path_chars || (p.from != "-" && !list_name_ok(p.from.c_str(), 0)))
            return field_error(k, "rename_from", p.from, "is not accepted (\"-\" or one name)");
        if (p.to.size() >= k_path_chars || (p.to != "-" && !list_name_ok(p.to.c_str(), 0)))
            return field_error(k, "rename_to", p.to, "is not accepted (\"-\" or one name)");
        std::string name = base_name(p.archive);
        std::string url = base + "/" + name;
        if (url.size() >= k_url_bytes)
            return field_error(k, "address", url,
                               "is over 1023 bytes; the setup refuses an address it cannot keep whole");
        if (url.find_first_of(" \t\r\n\v\f") != std::string::npos)
            return field_error(k, "address", url, "holds a blank");
        std::string sha;
        unsigned long long size = 0;
        if (!hash_file(p.archive, sha, size))
            return refuse("cannot read " + p.archive);
        text += "part " + sha + " " + std::to_string(size) + " " + p.dir + " " + p.from + " " + p.to + " " + url + "\n";
    }

    // Read the text back as the setup will, and insist on the same record.
    setup_list list;
    if (int r = check_text(text, list))
        return r;
    if (list.tag != tag || list.run != run || list.part_count != parts.size())
        return refuse("the setup would read another list than the one given");
    for (size_t k = 0; k < parts.size(); k++)
        if (parts[k].dir != list.parts[k].dir || parts[k].from != list.parts[k].rename_from ||
            parts[k].to != list.parts[k].rename_to || base + "/" + base_name(parts[k].archive) != list.parts[k].url)
            return refuse("part " + std::to_string(k + 1) + " would be read differently by the setup");
    std::vector<std::string> archives;
    for (const part_arg &p : parts)
        archives.push_back(p.archive);
    check_result sim;
    if (simulate(list, archives, sim))
        return 1;

    std::string tmp = out + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return refuse("cannot write " + tmp);
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
        remove(tmp.c_str());
        return refuse("cannot write " + out);
    }
    printf("%s: tag %s, %zu parts; the install places %u files and finds the Builder complete\n", out.c_str(),
           tag.c_str(), parts.size(), sim.files);
    return 0;
}

int check(int argc, char **argv)
{
    // "--dir FOLDER" may come before or after the list, as publishers write it.
    std::string path, dir;
    for (int i = 2; i < argc; i++) {
        if (std::string(argv[i]) == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (path.empty() && argv[i][0] != '-')
            path = argv[i];
        else
            return usage();
    }
    if (path.empty())
        return usage();
    if (dir.empty()) {
        size_t cut = path.find_last_of('/');
        dir = cut == std::string::npos ? "." : path.substr(0, cut);
    }
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return refuse("cannot read " + path);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    setup_list list;
    if (int r = check_text(text, list))
        return r;
    int bad = 0;
    std::vector<std::string> archives;
    for (unsigned k = 0; k < list.part_count; k++) {
        const setup_part &p = list.parts[k];
        std::string archive = dir + "/" + base_name(p.url);
        archives.push_back(archive);
        std::string sha;
        unsigned long long size = 0;
        if (!hash_file(archive, sha, size))
            bad = refuse("part " + std::to_string(k + 1) + ": cannot read " + archive);
        else if (size != p.size && p.size != 0)
            bad = refuse("part " + std::to_string(k + 1) + ": " + archive + " has " + std::to_string(size) +
                         " bytes, the list says " + std::to_string(p.size));
        else if (sha != p.sha256)
            bad = refuse("part " + std::to_string(k + 1) + ": " + archive + " has another SHA-256 than the list");
    }
    // An archive that is not the one the list names would only give findings
    // about the wrong file.
    if (bad)
        return 1;
    check_result sim;
    if (simulate(list, archives, sim))
        return 1;
    printf("%s: tag %s, %u parts, every archive matches; the install places %u files and finds the Builder complete\n",
           path.c_str(), list.tag, list.part_count, sim.files);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "make") == 0)
        return make(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "check") == 0)
        return check(argc, argv);
    return usage();
}
