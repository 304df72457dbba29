// Release tooling for the people who publish releases: writes a release's
// setup list (velmorin-setup.txt) from its part archives, and checks a
// finished list against the archives beside it. Every name, checksum and
// address goes through the very code that the setup reads the list with, so a
// list that this tool writes is one the setup accepts; and both commands run
// the install in memory over the archives' entries (release_check.cpp), so a
// release that would install broken is refused before users try it. pack
// writes a part's zip so that the same files always give the same bytes
// (pack.cpp); make writes beside every archive the map of its pieces and
// names it in the list, and check holds each map against its archive
// (part_map.cpp), so that updates can fetch only the pieces that changed.
//
// It also keeps the publisher's key: keygen makes one, make --sign signs the
// list with it, and check --key accepts a list only when one of the given
// public keys ("pins", as the setup is built with them) verifies it, reading
// the list from the signed bytes alone, as the setup does. check --exe also
// reports whether the release's exe carries a valid, time-stamped Authenticode
// signature that ends in one of the roots given with --ca (default: the
// system's).
//
//   velmorin-release pack ARCHIVE PATH...
//   velmorin-release keygen KEYFILE
//   velmorin-release make --tag TAG --run RUN --base URL [--out FILE] [--sign KEYFILE]
//                         --part ARCHIVE DIR RENAME_FROM RENAME_TO ...
//   velmorin-release check [--dir FOLDER] [--key PIN [--key PIN]] [--exe EXE [--ca ROOTS]] [LIST]
//
// DIR is "." for the version folder itself; RENAME_FROM and RENAME_TO are "-"
// for none. keygen prints the new key's pin alone on its last line, for
// scripts. The signing time is now, or SOURCE_DATE_EPOCH when it is set.
// Exit codes: 0 done (warnings may have been printed), 1 refused (nothing
// written), 2 usage.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include "text/setup_list.h"
#include "exe_signature.h"
#include "list_signing.h"
#include "pack.h"
#include "part_map.h"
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
    fprintf(stderr, "usage: velmorin-release keygen KEYFILE\n"
                    "       velmorin-release make --tag TAG --run RUN --base URL [--out FILE] [--sign KEYFILE]\n"
                    "                         --part ARCHIVE DIR RENAME_FROM RENAME_TO ...\n"
                    "       velmorin-release check [--dir FOLDER] [--key PIN [--key PIN]] [--exe EXE [--ca ROOTS]] "
                    "[LIST]\n"
                    "       velmorin-release pack ARCHIVE PATH...\n");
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

// A pin as people see it in output: enough to tell keys apart.
std::string pin_head(const std::string &pin)
{
    return pin.substr(0, 12) + "...";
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

// Writes the bytes to path through a temporary file renamed over it, so
// that path is either as it was or whole: 0 when written, else 1 after the
// message that names the file that could not be written.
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

// A part's map as make writes it: no address when the part has none.
struct part_map_file {
    std::string sha; // the archive's
    std::string text, sha256, url;
    bool write = true; // false for an archive named before: its map is written once
};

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

// The signing time: now, or SOURCE_DATE_EPOCH when it is set, so that a
// rebuilt release signs the same bytes. "" when done, else why not.
std::string signing_time(std::string &out)
{
    // 9999-12-31T23:59:59Z, the latest time the "signed" line can hold.
    const unsigned long long latest = 253402300799ULL;
    time_t now = time(nullptr);
    if (const char *env = getenv("SOURCE_DATE_EPOCH")) {
        unsigned long long v = 0;
        bool ok = *env != 0;
        for (const char *p = env; ok && *p; p++) {
            ok = *p >= '0' && *p <= '9' && v <= latest;
            v = v * 10 + (unsigned)(*p - '0');
        }
        if (!ok || v > latest)
            return "SOURCE_DATE_EPOCH \"" + std::string(env) +
                   "\" is not a number of seconds since 1970 (digits only, up to the year 9999)";
        now = (time_t)v;
    }
    struct tm tm;
    char text[k_signed_time_bytes + 8];
    if (!gmtime_r(&now, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) != k_signed_time_bytes - 1 ||
        !signed_time_ok(text))
        return "cannot tell the time of signing";
    out = text;
    return "";
}

// Writes the list, signed when a key is given; every check of make.
int make_list(const std::string &tag, const std::string &run, const std::string &base, const std::string &out,
              const std::vector<part_arg> &parts, EVP_PKEY *key, const std::string &pin, const std::string &signed_time)
{
    std::string text = "tag " + tag + "\nrun " + run + "\n";
    std::vector<part_map_file> maps(parts.size());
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
        // The map goes beside the archive and is uploaded with it, so its
        // address is the archive's with ".map" added. A map line names every
        // part of its checksum: the same archive twice gets one line.
        maps[k - 1].sha = sha;
        bool named = false;
        for (size_t j = 0; j + 1 < k && !named; j++)
            if (maps[j].sha == sha && !maps[j].url.empty()) {
                maps[k - 1] = maps[j];
                maps[k - 1].write = false;
                named = true;
            }
        if (named)
            continue;
        std::string why;
        int made = make_part_map(p.archive, maps[k - 1].text, why);
        if (made < 0)
            return refuse(why);
        if (made == 0) {
            fprintf(stderr, "velmorin-release: warning: part %zu (%s): no map: %s; updates download this part whole\n",
                    k, name.c_str(), why.c_str());
            continue;
        }
        maps[k - 1].url = url + ".map";
        if (maps[k - 1].url.size() >= k_url_bytes)
            return field_error(k, "map address", maps[k - 1].url,
                               "is over 1023 bytes; the setup refuses an address it cannot keep whole");
        maps[k - 1].sha256 = sha256_hex(maps[k - 1].text);
        text += "map " + sha + " " + maps[k - 1].sha256 + " " + std::to_string(maps[k - 1].text.size()) + " " +
                maps[k - 1].url + "\n";
    }
    if (key)
        text += "signed " + signed_time + "\n";

    // Read the text back as the setup will, and insist on the same record.
    setup_list list;
    if (int r = check_text(text, list))
        return r;
    if (list.tag != tag || list.run != run || list.part_count != parts.size())
        return refuse("the setup would read another list than the one given");
    for (size_t k = 0; k < parts.size(); k++)
        if (parts[k].dir != list.parts[k].dir || parts[k].from != list.parts[k].rename_from ||
            parts[k].to != list.parts[k].rename_to || base + "/" + base_name(parts[k].archive) != list.parts[k].url ||
            maps[k].url != list.parts[k].map_url || maps[k].sha256 != list.parts[k].map_sha256 ||
            (maps[k].url.empty() ? 0 : maps[k].text.size()) != list.parts[k].map_size)
            return refuse("part " + std::to_string(k + 1) + " would be read differently by the setup");
    std::vector<std::string> archives;
    for (const part_arg &p : parts)
        archives.push_back(p.archive);
    check_result sim;
    if (simulate(list, archives, sim))
        return 1;
    if (key) {
        unsigned char sig[k_list_sig_bytes];
        char sig_text[k_base64_key_chars + 1];
        size_t signed_len = text.size();
        if (!sign_list_bytes(key, text.data(), text.size(), sig))
            return refuse("cannot sign the list");
        base64_write(sig, sizeof sig, sig_text);
        text += std::string("signature ") + sig_text + "\n";
        // Read back as a setup pinning this key would, through the same reader.
        list_signature back;
        if (list_signer(text.data(), text.size(), pin.c_str(), &back) != 1 || back.signed_len != signed_len)
            return refuse("the signed list does not verify with the key's own pin");
    }

    // The maps first: a list never names a map that is not there yet.
    for (size_t k = 0; k < parts.size(); k++)
        if (!maps[k].url.empty() && maps[k].write && write_whole(parts[k].archive + ".map", maps[k].text))
            return 1;
    if (write_whole(out, text))
        return 1;
    printf("%s: tag %s, %zu parts; the install places %u files and finds the Builder complete%s\n", out.c_str(),
           tag.c_str(), parts.size(), sim.files,
           key ? ("; signed " + signed_time + " by " + pin_head(pin)).c_str() : "");
    return 0;
}

int make(int argc, char **argv)
{
    std::string tag, run, base, out = "velmorin-setup.txt", key_file;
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
        else if (a == "--sign" && i + 1 < argc)
            key_file = argv[++i];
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
    // The key and the time first: a release is not worth checking when it
    // cannot be signed.
    EVP_PKEY *key = nullptr;
    std::string pin, signed_time;
    if (!key_file.empty()) {
        std::string pem;
        if (!read_file(key_file, pem))
            return refuse("cannot read " + key_file);
        key = read_list_key(pem.data(), pem.size());
        if (!key)
            return refuse(key_file + " holds no P-256 private key in unencrypted PEM, as keygen writes it");
        pin = list_key_pin(key);
        std::string why = signing_time(signed_time);
        if (!why.empty()) {
            EVP_PKEY_free(key);
            return refuse(why);
        }
    }
    int r = make_list(tag, run, base, out, parts, key, pin, signed_time);
    EVP_PKEY_free(key);
    return r;
}

// Why a text that the signature reader refuses is no signed list.
std::string signature_problem(const std::string &text)
{
    const char *t = text.c_str();
    size_t len = strlen(t);
    for (size_t at = 0; at < len;) {
        size_t end = at;
        while (end < len && t[end] != '\r' && t[end] != '\n')
            end++;
        if (end - at >= 10 && memcmp(t + at, "signature ", 10) == 0) {
            for (size_t k = end; k < len; k++)
                if (t[k] != '\r' && t[k] != '\n')
                    return "text follows the signature line, which must come last";
            return "the signature is malformed (one line \"signed YYYY-MM-DDTHH:MM:SSZ\", then last \"signature\" and "
                   "88 base64 characters)";
        }
        at = end + 1;
    }
    return "the list is not signed";
}

// Each map the list names, against its archive: 1 when one is not exactly
// the map make writes for it. Map lines that setups skip are warnings: they
// cost nothing but the fetching of less.
int check_maps(const std::string &text, const setup_list &list, const std::string &dir,
               const std::vector<std::string> &archives, const std::vector<unsigned long long> &sizes)
{
    int bad = 0;
    for (unsigned k = 0; k < list.part_count; k++) {
        const setup_part &p = list.parts[k];
        if (!p.map_url[0])
            continue;
        std::string part = "part " + std::to_string(k + 1) + ": ";
        std::string path = dir + "/" + base_name(p.map_url), map;
        if (!read_file(path, map))
            bad = refuse(part + "cannot read " + path);
        else if (map.size() != p.map_size)
            bad = refuse(part + path + " has " + std::to_string(map.size()) + " bytes, the list's map line says " +
                         std::to_string(p.map_size));
        else if (sha256_hex(map) != p.map_sha256)
            bad = refuse(part + path + " has another SHA-256 than the list's map line");
        else if (std::string why = check_part_map(archives[k], p.sha256, sizes[k], map, path); !why.empty())
            bad = refuse(part + why);
    }
    // Which map lines name a map for some part, read one at a time by the
    // setup's own reader over the list without its other map lines.
    std::string others;
    std::vector<std::string> map_lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find_first_of("\r\n", at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        if (line.compare(0, 4, "map ") == 0)
            map_lines.push_back(line);
        else
            others += line + "\n";
        at = end + 1;
    }
    for (const std::string &line : map_lines) {
        setup_list alone;
        std::string one = others + line + "\n";
        parse_setup_list(one.data(), &alone);
        bool named = false;
        for (unsigned k = 0; k < alone.part_count; k++)
            named = named || alone.parts[k].map_url[0];
        if (!named)
            fprintf(stderr,
                    "velmorin-release: warning: setups skip the line \"%s\": it is malformed or names no part of the "
                    "list\n",
                    line.c_str());
    }
    return bad;
}

// Reports the exe's signature; 1 when it is not valid.
int check_exe(const std::string &exe, const std::string &roots)
{
    exe_signature sig;
    if (!check_exe_signature(exe.c_str(), roots.c_str(), &sig))
        return refuse(exe + ": " + sig.problem);
    if (sig.stamp_time.empty())
        fprintf(stderr,
                "velmorin-release: warning: %s has no time stamp: its signature stops verifying when the "
                "certificate expires\n",
                exe.c_str());
    printf("%s: signed by %s, %s; the signature verifies against %s\n", exe.c_str(), sig.signer.c_str(),
           sig.stamp_time.empty() ? "no time stamp" : ("time stamp " + sig.stamp_time).c_str(), roots.c_str());
    return 0;
}

int check(int argc, char **argv)
{
    // "--dir FOLDER" may come before or after the list, as publishers write it.
    std::string path, dir, pins, exe, roots;
    std::vector<std::string> pin_list;
    for (int i = 2; i < argc; i++) {
        if (std::string(argv[i]) == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (std::string(argv[i]) == "--exe" && i + 1 < argc && exe.empty())
            exe = argv[++i];
        else if (std::string(argv[i]) == "--ca" && i + 1 < argc && roots.empty())
            roots = argv[++i];
        else if (std::string(argv[i]) == "--key" && i + 1 < argc) {
            // One pin, or both as VELMORIN_LIST_KEYS holds them.
            const char *value = argv[++i];
            unsigned char keys[k_max_list_keys][k_list_key_bytes];
            int n = read_list_keys(value, keys);
            bool ok = n >= 1;
            for (int k = 0; ok && k < n; k++)
                ok = list_key_usable(keys[k]);
            if (!ok) {
                fprintf(stderr,
                        "velmorin-release: --key \"%s\" is not a public key (88 base64 characters, as keygen "
                        "prints it)\n",
                        value);
                return usage();
            }
            pins += (pins.empty() ? "" : ",") + std::string(value);
            for (int k = 0; k < n; k++)
                pin_list.push_back(std::string(value + k * (k_base64_key_chars + 1), k_base64_key_chars));
        } else if (path.empty() && argv[i][0] != '-')
            path = argv[i];
        else
            return usage();
    }
    if ((path.empty() && exe.empty()) || (!roots.empty() && exe.empty()))
        return usage();
    int exe_bad = 0;
    if (!exe.empty())
        exe_bad = check_exe(exe, roots.empty() ? "/etc/ssl/certs/ca-certificates.crt" : roots);
    if (path.empty())
        return exe_bad;
    if (pin_list.size() > k_max_list_keys) {
        fprintf(stderr, "velmorin-release: at most %u keys (the current one and its successor), not %zu\n",
                k_max_list_keys, pin_list.size());
        return usage();
    }
    if (dir.empty()) {
        size_t cut = path.find_last_of('/');
        dir = cut == std::string::npos ? "." : path.substr(0, cut);
    }
    std::string text;
    if (!read_file(path, text))
        return refuse("cannot read " + path);
    list_signature sig;
    bool in_form = read_list_signature(text.data(), text.size(), &sig);
    std::string signed_note;
    if (!pin_list.empty()) {
        if (!in_form)
            return refuse(path + ": " + signature_problem(text) + "; a setup built with these keys refuses it");
        int by = list_signer(text.data(), text.size(), pins.c_str(), &sig);
        if (!by)
            return refuse(path + ": the signature does not verify with the given key" +
                          (pin_list.size() > 1 ? "s" : "") +
                          ": the list was changed after it was signed, or another key signed it");
        // The setup reads nothing but the signed bytes; neither may this.
        text.resize(sig.signed_len);
        signed_note = "; signed " + std::string(sig.time) + " by key " + std::to_string(by) + " (" +
                      pin_head(pin_list[by - 1]) + ")";
    } else if (in_form) {
        signed_note = "; signed " + std::string(sig.time) + ", not checked (no --key given)";
    } else if (std::string why = signature_problem(text); why != "the list is not signed") {
        fprintf(stderr, "velmorin-release: warning: %s: %s; a setup that pins keys refuses it\n", path.c_str(),
                why.c_str());
    }
    setup_list list;
    if (int r = check_text(text, list))
        return r;
    int bad = 0;
    std::vector<std::string> archives;
    std::vector<unsigned long long> sizes;
    for (unsigned k = 0; k < list.part_count; k++) {
        const setup_part &p = list.parts[k];
        std::string archive = dir + "/" + base_name(p.url);
        archives.push_back(archive);
        std::string sha;
        unsigned long long size = 0;
        bool read = hash_file(archive, sha, size);
        sizes.push_back(size);
        if (!read)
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
    if (simulate(list, archives, sim) | check_maps(text, list, dir, archives, sizes))
        return 1;
    printf("%s: tag %s, %u parts, every archive matches; the install places %u files and finds the Builder "
           "complete%s\n",
           path.c_str(), list.tag, list.part_count, sim.files, signed_note.c_str());
    return exe_bad;
}

int keygen(int argc, char **argv)
{
    if (argc != 3 || argv[2][0] == '-')
        return usage();
    std::string path = argv[2], pin;
    int err = write_new_list_key(path.c_str(), pin);
    if (err == EEXIST)
        return refuse(path + " exists; keygen never writes over a file, which may hold the only copy of a key");
    if (err < 0)
        return refuse("cannot make a key");
    if (err)
        return refuse("cannot write " + path + ": " + strerror(err));
    printf("%s: a new publisher's key, readable by you only; keep it offline, with a copy in a second place\n",
           path.c_str());
    printf("its pin goes into the setup's CMake cache variable VELMORIN_LIST_KEYS (\"CURRENT,NEW\" while moving to a "
           "new key):\n%s\n",
           pin.c_str());
    return 0;
}

int pack(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    for (int i = 2; i < argc; i++)
        if (argv[i][0] == '-')
            return usage();
    std::vector<std::string> paths(argv + 3, argv + argc);
    pack_result r;
    std::string why = pack_zip(argv[2], paths, &r);
    if (!why.empty())
        return refuse(why);
    printf("%s: %u file%s and %u folder%s, %llu bytes\n", argv[2], r.files, r.files == 1 ? "" : "s", r.folders,
           r.folders == 1 ? "" : "s", r.bytes);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "pack") == 0)
        return pack(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "make") == 0)
        return make(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "check") == 0)
        return check(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "keygen") == 0)
        return keygen(argc, argv);
    return usage();
}
