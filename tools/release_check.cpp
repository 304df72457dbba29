// The dry run of an install, from the archives and the list alone. It follows
// the setup's own steps: each part is unpacked by tar under its dir, its
// rename_from becomes rename_to unless that name exists already, and the
// Builder folder of the run path must hold every file that the setup's
// completeness test asks for. What it cannot see (the user's disk, an
// antivirus) it does not guess at.
#include "release_check.h"
#include "text/builder_files.h"
#include <archive.h>
#include <archive_entry.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <map>
#include <string>
#include <vector>

namespace
{

// The files the setup's completeness test requires beside the Builder's
// executable, in the order it looks for them.
#define NARROW_NAME(file) file,
const char *const required[] = {VB_BUILDER_FILES(NARROW_NAME)};
#undef NARROW_NAME

// Paths are judged under a per-user home of a typical length: a 20-letter
// user name. Longer names only make more paths too long.
const char assumed_home[] = "C:\\Users\\abcdefghijklmnopqrst\\AppData\\Local\\VelmorinBuilder";
enum { max_path_chars = 259, archive_block = 65536 };

struct entry {
    std::string name; // as the archive spells it
    int kind;         // AE_IFREG, AE_IFDIR, AE_IFLNK, or 0 for a hard link
    std::string link; // a link's target
    unsigned long long size;
};

struct placed {
    std::string path; // '/'-separated, relative to the version folder
    int part;         // 1-based
    bool dir;
    unsigned long long size;
};

// The simulated version folder, keyed as Windows compares names (ASCII case
// folded), since two names that differ only in case are one file there.
typedef std::map<std::string, placed> layout_map;

void finding(check_result *r, int warning, const char *fmt, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "velmorin-release: %s%s\n", warning ? "warning: " : "", line);
    if (warning)
        r->warnings++;
    else
        r->refusals++;
}

std::string fold(const std::string &s)
{
    std::string f = s;
    for (char &c : f)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return f;
}

const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Cuts a name at '/' and '\' (Windows' tar takes both as separators) and
// leaves out empty and "." pieces, as tar does.
std::vector<std::string> pieces(const std::string &name)
{
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (!cur.empty() && cur != ".")
                out.push_back(cur);
            cur.clear();
        } else {
            cur += name[i];
        }
    }
    return out;
}

std::string join(const std::vector<std::string> &p)
{
    std::string s;
    for (const std::string &x : p)
        s += (s.empty() ? "" : "/") + x;
    return s;
}

// The archive's entries, or 0 with libarchive's reason when tar could not
// read it whole. The data is read, not skipped, so a damaged member shows up
// here and not on users' machines.
int read_entries(const char *path, std::vector<entry> &out, std::string &why)
{
    struct archive *a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    int ok = 1;
    if (archive_read_open_filename(a, path, archive_block) != ARCHIVE_OK) {
        why = archive_error_string(a) ? archive_error_string(a) : "cannot open";
        archive_read_free(a);
        return 0;
    }
    static char data[archive_block];
    struct archive_entry *e;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        entry x;
        const char *name = archive_entry_pathname(e);
        if (!name)
            name = archive_entry_pathname_utf8(e);
        x.name = name ? name : "";
        x.kind = archive_entry_filetype(e);
        x.size = 0;
        if (archive_entry_hardlink(e)) {
            x.kind = 0;
            x.link = archive_entry_hardlink(e);
        } else if (x.kind == AE_IFLNK) {
            x.link = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
        }
        la_ssize_t n;
        while ((n = archive_read_data(a, data, sizeof data)) > 0)
            x.size += (unsigned long long)n;
        if (n < 0) {
            why = "\"" + x.name + "\": " + (archive_error_string(a) ? archive_error_string(a) : "unreadable data");
            ok = 0;
            break;
        }
        out.push_back(x);
    }
    if (ok && r != ARCHIVE_EOF) {
        why = archive_error_string(a) ? archive_error_string(a) : "unreadable entry";
        ok = 0;
    }
    archive_read_free(a);
    return ok;
}

// Why tar would refuse the entry or write it outside the part's folder, or
// null when it stays inside. A ".." piece is refused outright (the whole
// install stops); a leading separator or drive is dropped with exit code 0,
// so the file lands where the archive did not say; a link may point anywhere.
const char *escape_reason(const entry &x, char *buf, size_t size)
{
    const std::string &n = x.name;
    std::string cur;
    for (size_t i = 0; i <= n.size(); i++) {
        if (i == n.size() || n[i] == '/' || n[i] == '\\') {
            if (cur == "..")
                return "has a \"..\" piece; tar refuses it and the install stops";
            cur.clear();
        } else {
            cur += n[i];
        }
    }
    if (!n.empty() && (n[0] == '/' || n[0] == '\\'))
        return "is an absolute path; tar drops the leading separator and writes it elsewhere than the archive says";
    if (n.size() >= 2 && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z')) && n[1] == ':') {
        snprintf(buf, size, "names the drive \"%c:\"; tar drops it and writes it elsewhere than the archive says",
                 n[0]);
        return buf;
    }
    if (x.kind == AE_IFLNK) {
        snprintf(buf, size, "is a symbolic link to \"%s\"; a link can lead out of the part's folder", x.link.c_str());
        return buf;
    }
    if (x.kind == 0) {
        snprintf(buf, size, "is a hard link to \"%s\"; a link can lead out of the part's folder", x.link.c_str());
        return buf;
    }
    return nullptr;
}

int is_device_name(const std::string &piece)
{
    // Windows reserves these names with any extension, in any case.
    std::string stem = fold(piece.substr(0, piece.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return 1;
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// Why Windows cannot hold the entry's name as the archive gives it, or null.
const char *windows_name_reason(const std::vector<std::string> &p, char *buf, size_t size)
{
    for (const std::string &piece : p) {
        for (char c : piece) {
            unsigned char u = (unsigned char)c;
            if (u < 32 || strchr("<>:\"|?*", c)) {
                snprintf(buf, size,
                         u < 32 ? "holds the byte 0x%02x, which Windows does not allow in names"
                                : "holds '%c', which Windows does not allow in names; tar writes \"_\" in its place",
                         u);
                return buf;
            }
        }
        if (piece.back() == '.' || piece.back() == ' ') {
            snprintf(buf, size, "has the piece \"%s\", which ends in a dot or a space; Windows drops it",
                     piece.c_str());
            return buf;
        }
        if (is_device_name(piece)) {
            snprintf(buf, size, "has the piece \"%s\", a device name that Windows reserves", piece.c_str());
            return buf;
        }
    }
    return nullptr;
}

// The folder a part is known by in a later release, as the setup forms it;
// "" when it has none.
std::string part_folder_text(const setup_part &p)
{
    char folder[2 * k_path_chars];
    return part_folder_name(&p, folder) ? folder : "";
}

void place(layout_map &layout, const std::vector<std::string> &p, int part, bool dir, unsigned long long size)
{
    for (size_t k = 1; k <= p.size(); k++) {
        std::vector<std::string> head(p.begin(), p.begin() + k);
        std::string path = join(head);
        bool is_dir = k < p.size() || dir;
        placed &slot = layout[fold(path)];
        if (slot.path.empty() || !is_dir)
            slot = placed{path, part, is_dir, is_dir ? 0 : size};
    }
}

// Moves everything under from to to, as the setup's one folder move does.
void rename_in_layout(layout_map &layout, const std::string &from, const std::string &to)
{
    layout_map moved;
    std::string key = fold(from);
    for (auto it = layout.begin(); it != layout.end();) {
        if (it->first == key || it->first.compare(0, key.size() + 1, key + "/") == 0) {
            placed x = it->second;
            x.path = to + x.path.substr(from.size());
            moved[fold(x.path)] = x;
            it = layout.erase(it);
        } else {
            ++it;
        }
    }
    layout.insert(moved.begin(), moved.end());
}

void unpack_part(const setup_list *list, unsigned k, const std::vector<entry> &entries, layout_map &layout,
                 check_result *r)
{
    const setup_part &p = list->parts[k];
    const char *name = base_name(p.url);
    std::vector<std::string> dest = strcmp(p.dir, ".") == 0 ? std::vector<std::string>() : pieces(p.dir);
    // The staging folder is where tar writes, and it is the version folder's
    // path plus ".part": the longest the entry's path will ever be.
    size_t staging = strlen(assumed_home) + strlen("\\versions\\") + strlen(list->tag) + strlen(".part");
    std::vector<std::string> tops;
    char buf[1024];
    for (const entry &x : entries) {
        if (const char *why = escape_reason(x, buf, sizeof buf)) {
            finding(r, 0, "part %u (%s): entry \"%s\" %s", k + 1, name, x.name.c_str(), why);
            continue;
        }
        std::vector<std::string> p_entry = pieces(x.name);
        if (p_entry.empty())
            continue;
        if (const char *why = windows_name_reason(p_entry, buf, sizeof buf)) {
            finding(r, 0, "part %u (%s): entry \"%s\" %s", k + 1, name, x.name.c_str(), why);
            continue;
        }
        std::vector<std::string> full = dest;
        full.insert(full.end(), p_entry.begin(), p_entry.end());
        size_t chars = staging;
        for (const std::string &piece : full)
            chars += 1 + piece.size();
        if (chars > max_path_chars) {
            finding(r, 0,
                    "part %u (%s): entry \"%s\" would be a path of %zu characters, 260 or more, which Windows "
                    "refuses (assumed a per-user home of %zu characters, %s)",
                    k + 1, name, x.name.c_str(), chars, strlen(assumed_home), assumed_home);
            continue;
        }
        // A top folder is one that holds something, whether or not the
        // archive lists the folder itself.
        if (p_entry.size() > 1 || x.kind == AE_IFDIR) {
            bool known = false;
            for (const std::string &t : tops)
                known = known || fold(t) == fold(p_entry[0]);
            if (!known)
                tops.push_back(p_entry[0]);
        }
        place(layout, full, (int)k + 1, x.kind == AE_IFDIR, x.size);
        if (x.kind != AE_IFDIR)
            r->files++;
    }
    if (strcmp(p.rename_from, "-") == 0 || strcmp(p.rename_to, "-") == 0)
        return;
    std::string prefix = dest.empty() ? "" : join(dest) + "/";
    bool top = false;
    std::string listed;
    for (const std::string &t : tops) {
        top = top || fold(t) == fold(p.rename_from);
        listed += (listed.empty() ? "" : ", ") + t;
    }
    if (!top) {
        finding(r, 0, "part %u (%s): rename_from \"%s\" is not a top folder of the archive (top folders: %s)", k + 1,
                name, p.rename_from, listed.empty() ? "none" : listed.c_str());
        return;
    }
    if (layout.count(fold(prefix + p.rename_to))) {
        finding(r, 0,
                "part %u (%s): rename_to \"%s\" already exists in \"%s\" after unpacking; the setup then "
                "leaves \"%s\" under its own name",
                k + 1, name, p.rename_to, p.dir, p.rename_from);
        return;
    }
    rename_in_layout(layout, prefix + p.rename_from, prefix + p.rename_to);
}

// The setup's completeness test on the run path's folder.
void check_builder(const setup_list *list, const layout_map &layout, check_result *r)
{
    std::vector<std::string> run = pieces(list->run);
    auto exe = layout.find(fold(join(run)));
    if (exe == layout.end() || exe->second.dir) {
        finding(r, 0, "run \"%s\": no part provides this file", list->run);
        return;
    }
    int part = exe->second.part;
    const char *name = base_name(list->parts[part - 1].url);
    if (exe->second.size == 0)
        finding(r, 0, "part %d (%s): the Builder's executable \"%s\" is empty, which the setup counts as missing", part,
                name, list->run);
    std::vector<std::string> folder(run.begin(), run.end() - 1);
    std::string shown = folder.empty() ? "." : join(folder);
    std::string lacks;
    unsigned missing = 0;
    for (const char *req : required) {
        std::vector<std::string> path = folder;
        path.push_back(req);
        auto it = layout.find(fold(join(path)));
        if (it == layout.end() || it->second.dir) {
            lacks += (missing++ ? ", " : "") + std::string(req);
        } else if (it->second.size == 0)
            finding(r, 0,
                    "part %d (%s): \"%s\" in the Builder folder \"%s\" is empty, which the setup counts as missing",
                    part, name, req, shown.c_str());
    }
    // One finding for all of them: a Builder packed from the wrong folder
    // lacks every file, and a dozen lines would hide what the others say.
    if (missing == 1)
        lacks = "\"" + lacks + "\", which the setup requires";
    else if (missing)
        lacks = std::to_string(missing) + " of the " + std::to_string(sizeof required / sizeof *required) +
                " files the setup requires: " + lacks;
    if (missing)
        finding(r, 0,
                "part %d (%s): the Builder folder \"%s\" lacks %s; the setup starts no incomplete Builder, so every "
                "install would end with its message that an antivirus may have quarantined files",
                part, name, shown.c_str(), lacks.c_str());
}

// Take-over moves a part's folder whole, so two parts must not share a
// folder, nor may one lie inside another's.
void check_folders(const setup_list *list, const std::string *builder_part_name, check_result *r)
{
    std::string folders[k_max_parts];
    for (unsigned k = 0; k < list->part_count; k++) {
        folders[k] = part_folder_text(list->parts[k]);
        const char *name = base_name(list->parts[k].url);
        // The Builder's own archive changes with every release; it is never
        // meant to be taken over, so its lack of a folder costs nothing.
        if (folders[k].empty() && !(builder_part_name && *builder_part_name == name))
            finding(r, 1,
                    "part %u (%s): the part has no part folder (neither dir and rename_to nor an archive named "
                    "VelmorinBuilder-<python|emsdk|cpm|third_party|wgpu-native>-...); it is never taken over and is "
                    "downloaded again with every release",
                    k + 1, name);
    }
    for (unsigned a = 0; a < list->part_count; a++)
        for (unsigned b = a + 1; b < list->part_count; b++) {
            if (folders[a].empty() || folders[b].empty())
                continue;
            std::string fa = fold(folders[a]), fb = fold(folders[b]);
            if (fa == fb) {
                finding(r, 0,
                        "parts %u and %u: both have the part folder \"%s\"; take-over moves that one folder for "
                        "both, so each part brings along the other's files of the installed version",
                        a + 1, b + 1, folders[a].c_str());
                continue;
            }
            unsigned outer = a, inner = b;
            if (fb.size() < fa.size()) {
                outer = b;
                inner = a;
            }
            std::string fo = fold(folders[outer]), fi = fold(folders[inner]);
            if (fi.compare(0, fo.size() + 1, fo + "\\") == 0)
                finding(r, 0,
                        "parts %u and %u: part %u's folder \"%s\" lies inside part %u's folder \"%s\"; taking part %u "
                        "over also carries along part %u's files of the installed version",
                        a + 1, b + 1, inner + 1, folders[inner].c_str(), outer + 1, folders[outer].c_str(), outer + 1,
                        inner + 1);
        }
}

} // namespace

void simulate_install(const setup_list *list, const char *const *archives, check_result *out)
{
    *out = check_result{0, 0, 0};
    layout_map layout;
    for (unsigned k = 0; k < list->part_count; k++) {
        std::vector<entry> entries;
        std::string why;
        if (!read_entries(archives[k], entries, why)) {
            finding(out, 0, "part %u (%s): tar cannot read the archive: %s", k + 1, base_name(list->parts[k].url),
                    why.c_str());
            continue;
        }
        unpack_part(list, k, entries, layout, out);
    }
    check_builder(list, layout, out);
    auto exe = layout.find(fold(join(pieces(list->run))));
    std::string builder_name;
    if (exe != layout.end())
        builder_name = base_name(list->parts[exe->second.part - 1].url);
    check_folders(list, exe != layout.end() ? &builder_name : nullptr, out);
}
