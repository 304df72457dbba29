// velmorin-release make: writes a release's setup list from its part
// archives, and the map of each archive beside it, signed with the
// publisher's key when one is given. Every field is checked by the rule the
// setup reads it with, the written text is read back through the setup's own
// reader, and the install is run in memory over the archives, so that
// nothing is written for a release that users could not install.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <openssl/evp.h>
#include "list_signing.h"
#include "part_map.h"
#include "release_cli.h"

namespace
{

struct part_arg {
    std::string archive, dir, from, to;
};

// A part's map as make writes it: no address when the part has none.
struct part_map_file {
    std::string sha; // the archive's
    std::string text, sha256, url;
    bool write = true; // false for an archive named before: its map is written once
};

int field_error(size_t k, const char *field, const std::string &value, const std::string &rule)
{
    return refuse("part " + std::to_string(k) + ": " + field + " \"" + value + "\" " + rule);
}

// What the setup takes as an https address: the scheme in any case.
bool https_base(const std::string &base)
{
    static const char scheme[] = "https://";
    if (base.size() < sizeof scheme - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof scheme; i++)
        if ((base[i] >= 'A' && base[i] <= 'Z' ? base[i] - 'A' + 'a' : base[i]) != scheme[i])
            return false;
    return true;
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

// The part's line and its map's, appended to text; 0, or 1 after the message.
int list_part(size_t k, const part_arg &p, const std::string &base, std::vector<part_map_file> &maps, std::string &text)
{
    if (p.dir.size() >= k_path_chars || (p.dir != "." && !list_name_ok(p.dir.c_str(), 1)))
        return field_error(k, "folder", p.dir, std::string("is not accepted: ") + k_dir_rule);
    if (p.from.size() >= k_path_chars || (p.from != "-" && !list_name_ok(p.from.c_str(), 0)))
        return field_error(k, "rename_from", p.from, std::string("is not accepted: ") + k_rename_rule);
    if (p.to.size() >= k_path_chars || (p.to != "-" && !list_name_ok(p.to.c_str(), 0)))
        return field_error(k, "rename_to", p.to, std::string("is not accepted: ") + k_rename_rule);
    std::string name = base_name(p.archive);
    std::string url = base + "/" + name;
    if (url.size() >= k_url_bytes)
        return field_error(k, "address", url, "is over 1023 bytes; the setup refuses an address it cannot keep whole");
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
    part_map_file &m = maps[k - 1];
    m.sha = sha;
    for (size_t j = 0; j + 1 < k; j++)
        if (maps[j].sha == sha && !maps[j].url.empty()) {
            m = maps[j];
            m.write = false;
            return 0;
        }
    std::string why;
    int made = make_part_map(p.archive, m.text, why);
    if (made < 0)
        return refuse(why);
    if (made == 0) {
        fprintf(stderr, "velmorin-release: warning: part %zu (%s): no map: %s; updates download this part whole\n", k,
                name.c_str(), why.c_str());
        return 0;
    }
    m.url = url + ".map";
    if (m.url.size() >= k_url_bytes)
        return field_error(k, "map address", m.url,
                           "is over 1023 bytes; the setup refuses an address it cannot keep whole");
    m.sha256 = sha256_hex(m.text);
    text += "map " + sha + " " + m.sha256 + " " + std::to_string(m.text.size()) + " " + m.url + "\n";
    return 0;
}

// Writes the list, signed when a key is given; every check of make.
int make_list(const std::string &tag, const std::string &run, const std::string &base, const std::string &out,
              const std::vector<part_arg> &parts, EVP_PKEY *key, const std::string &pin, const std::string &signed_time)
{
    std::string text = "tag " + tag + "\nrun " + run + "\n";
    std::vector<part_map_file> maps(parts.size());
    for (size_t k = 1; k <= parts.size(); k++)
        if (list_part(k, parts[k - 1], base, maps, text))
            return 1;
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
    printf("%s: tag %s, %s; the install places %s and finds the Builder complete%s\n", out.c_str(), tag.c_str(),
           counted(parts.size(), "part", "parts").c_str(), counted(sim.files, "file", "files").c_str(),
           key ? ("; signed " + signed_time + " by " + pin_head(pin)).c_str() : "");
    return 0;
}

} // namespace

int make_command(int argc, char **argv)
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
    if (std::string why = tag_problem(tag); !why.empty())
        return refuse("the tag \"" + tag + "\" is not accepted: " + why);
    if (run.size() >= k_path_chars || !list_name_ok(run.c_str(), 1))
        return refuse("the run path \"" + run + "\" is not accepted: " + k_run_rule);
    if (!https_base(base))
        return refuse("the base address (--base) \"" + base + "\" " + k_url_rule);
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
