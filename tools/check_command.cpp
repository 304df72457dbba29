// velmorin-release check: holds a finished setup list against the archives
// and maps beside it and runs the install in memory over them, reporting
// every problem it finds with a count at the end, so that one run shows all
// that must be fixed before upload. It says whether the list is signed and,
// given the pins a setup is built with (--key), refuses a list none of them
// signed, reading on from the signed bytes alone, as the setup does. --exe
// checks the release's exe's Authenticode signature.
#include <string.h>
#include "exe_signature.h"
#include "list_signing.h"
#include "part_map.h"
#include "release_cli.h"

namespace
{

const char k_not_signed[] = "the list is not signed";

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
    return k_not_signed;
}

// Each map the list names, against its archive (parts whose archive is not
// the list's are left out: their map's findings would be about another
// file): the count of maps that are not exactly the map make writes. Map
// lines that setups skip are warnings: they cost nothing but the fetching of
// less.
int check_maps(const std::string &text, const setup_list &list, const std::string &dir,
               const std::vector<std::string> &archives, const std::vector<unsigned long long> &sizes,
               const std::vector<bool> &matched)
{
    int bad = 0;
    for (unsigned k = 0; k < list.part_count; k++) {
        const setup_part &p = list.parts[k];
        if (!p.map_url[0] || !matched[k])
            continue;
        std::string part = "part " + std::to_string(k + 1) + ": ";
        std::string path = dir + "/" + base_name(p.map_url), map;
        if (!read_file(path, map))
            bad += refuse(part + "cannot read " + path);
        else if (map.size() != p.map_size)
            bad += refuse(part + path + " has " + std::to_string(map.size()) + " bytes, the list's map line says " +
                          std::to_string(p.map_size));
        else if (sha256_hex(map) != p.map_sha256)
            bad += refuse(part + path + " has another SHA-256 than the list's map line");
        else if (std::string why = check_part_map(archives[k], p.sha256, sizes[k], map, path); !why.empty())
            bad += refuse(part + why);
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

// The signature against the pins: 0 with text cut to the signed bytes and
// the summary's note, else 1 after the message.
int check_signature(const std::string &path, std::string &text, const std::string &pins,
                    const std::vector<std::string> &pin_list, std::string &note)
{
    list_signature sig;
    bool in_form = read_list_signature(text.data(), text.size(), &sig);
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
        note = "; signed " + std::string(sig.time) + " by key " + std::to_string(by) + " (" +
               pin_head(pin_list[by - 1]) + ")";
        return 0;
    }
    if (in_form) {
        note = "; signed " + std::string(sig.time) + ", not checked (no --key given)";
        return 0;
    }
    note = "; not signed: a setup built with keys (VELMORIN_LIST_KEYS) refuses it";
    if (std::string why = signature_problem(text); why != k_not_signed)
        fprintf(stderr, "velmorin-release: warning: %s: %s; a setup that pins keys refuses it\n", path.c_str(),
                why.c_str());
    return 0;
}

// The list's archives and maps, and the install in memory: 0 with the
// summary, else 1 after every finding and their count.
int check_release(const std::string &path, const std::string &text, const std::string &dir, const std::string &note)
{
    setup_list list;
    if (int r = check_text(text, list))
        return r;
    if (std::string why = tag_problem(list.tag); !why.empty())
        fprintf(stderr, "velmorin-release: warning: no setup can be asked for the tag \"%s\" with --tag: %s\n",
                list.tag, why.c_str());
    int bad = 0;
    std::vector<std::string> archives;
    std::vector<unsigned long long> sizes;
    std::vector<bool> matched;
    for (unsigned k = 0; k < list.part_count; k++) {
        const setup_part &p = list.parts[k];
        std::string archive = dir + "/" + base_name(p.url);
        archives.push_back(archive);
        std::string sha, part = "part " + std::to_string(k + 1) + ": ";
        unsigned long long size = 0;
        bool read = hash_file(archive, sha, size);
        sizes.push_back(size);
        matched.push_back(false);
        if (!read)
            bad += refuse(part + "cannot read " + archive);
        else if (size != p.size && p.size != 0)
            bad += refuse(part + archive + " has " + std::to_string(size) + " bytes, the list says " +
                          std::to_string(p.size));
        else if (sha != p.sha256)
            bad += refuse(part + archive + " has another SHA-256 than the list");
        else
            matched[k] = true;
    }
    // An archive that is not the one the list names would only give findings
    // about the wrong file: the install in memory waits until all match.
    int archives_bad = bad;
    check_result sim = {};
    if (!archives_bad) {
        simulate(list, archives, sim);
        bad += sim.refusals;
    }
    bad += check_maps(text, list, dir, archives, sizes, matched);
    if (bad) {
        fprintf(stderr, "velmorin-release: %s: %s found%s\n", path.c_str(), counted(bad, "problem", "problems").c_str(),
                archives_bad ? "; the install is run in memory once every archive matches the list" : "");
        return 1;
    }
    printf("%s: tag %s, %s, every archive matches; the install places %s and finds the Builder complete%s\n",
           path.c_str(), list.tag, counted(list.part_count, "part", "parts").c_str(),
           counted(sim.files, "file", "files").c_str(), note.c_str());
    return 0;
}

} // namespace

int check_command(int argc, char **argv)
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
    std::string text, note;
    if (!read_file(path, text))
        return refuse("cannot read " + path);
    if (check_signature(path, text, pins, pin_list, note))
        return 1;
    if (check_release(path, text, dir, note))
        return 1;
    return exe_bad;
}
