// The zip is written by libarchive, the library of the setup's tar, so the
// tar reads exactly what this writes. Its zip writer adds two fixed extra
// fields to every entry: "UT" without any time in it (no time is set) and
// "ux" with the owner 0 and group 0 set here. The DOS time field is the one
// time a zip entry must have; with no time set, libarchive writes its
// earliest, 1980-01-01 00:00:00, whatever the time zone (a time that is set
// would go through the local time zone and differ between machines).
#include "pack.h"
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>

namespace
{

// Deflate at zlib's usual level: one setting for every archive, so that the
// same files compress to the same bytes.
const char zip_options[] = "zip:compression=deflate,zip:compression-level=6";
const unsigned file_mode = 0644, folder_mode = 0755;

struct member {
    std::string path; // on disk, as the caller's current folder sees it
    bool folder;
    unsigned long long size;
    dev_t dev;
    ino_t ino;
};

// By entry name, so in the order the archive holds them.
typedef std::map<std::string, member> members;

std::string quoted(const std::string &s)
{
    return "\"" + s + "\"";
}

std::string join(const std::vector<std::string> &pieces, size_t count)
{
    std::string s;
    for (size_t k = 0; k < count; k++)
        s += (k ? "/" : "") + pieces[k];
    return s;
}

// The names a path gives its entries, without "." and empty pieces; why not
// when it cannot name entries.
std::string name_pieces(const std::string &given, std::vector<std::string> &pieces)
{
    if (given.empty())
        return "an empty path names nothing to pack";
    if (given[0] == '/')
        return quoted(given) + " is an absolute path; entries are named by paths relative to the current folder";
    std::string cur;
    for (size_t i = 0; i <= given.size(); i++) {
        if (i < given.size() && given[i] != '/') {
            cur += given[i];
            continue;
        }
        if (cur == "..")
            return quoted(given) + " has a \"..\" piece; entries are named by paths inside the current folder";
        if (!cur.empty() && cur != ".")
            pieces.push_back(cur);
        cur.clear();
    }
    return "";
}

std::string read_error(const std::string &path)
{
    return "cannot read " + quoted(path) + ": " + strerror(errno);
}

std::string link_refused(const std::string &path)
{
    return quoted(path) + " is a symbolic link; a part holds files and folders only, and a link could lead out of it";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8_ok(const std::string &s)
{
    const unsigned char *p = (const unsigned char *)s.data(), *end = p + s.size();
    while (p < end) {
        unsigned c = *p++;
        int more = c < 0x80                 ? 0
                   : c >= 0xc2 && c <= 0xdf ? 1
                   : c >= 0xe0 && c <= 0xef ? 2
                   : c >= 0xf0 && c <= 0xf4 ? 3
                                            : -1;
        if (more < 0 || end - p < more)
            return false;
        unsigned v = more == 0 ? c : c & (0x3f >> more);
        for (int k = 0; k < more; k++, p++) {
            if ((*p & 0xc0) != 0x80)
                return false;
            v = v << 6 | (*p & 0x3f);
        }
        if ((more == 2 && (v < 0x800 || (v >= 0xd800 && v <= 0xdfff))) || (more == 3 && (v < 0x10000 || v > 0x10ffff)))
            return false;
    }
    return true;
}

std::string add_folder(const std::string &path, const std::string &name, const struct stat &st, members &m);

// One thing found on disk, under its entry name ("" for the current folder).
std::string add(const std::string &path, const std::string &name, members &m)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return read_error(path);
    if (S_ISLNK(st.st_mode))
        return link_refused(path);
    if (!utf8_ok(name))
        return quoted(path) + " has a name that is not UTF-8, which a zip's names are";
    if (S_ISDIR(st.st_mode))
        return add_folder(path, name, st, m);
    if (!S_ISREG(st.st_mode))
        return quoted(path) + " is neither a file nor a folder";
    m[name] = member{path, false, (unsigned long long)st.st_size, st.st_dev, st.st_ino};
    return "";
}

std::string add_folder(const std::string &path, const std::string &name, const struct stat &st, members &m)
{
    if (!name.empty())
        m[name + "/"] = member{path, true, 0, st.st_dev, st.st_ino};
    DIR *d = opendir(path.c_str());
    if (!d)
        return read_error(path);
    std::vector<std::string> children;
    errno = 0;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            children.push_back(e->d_name);
    std::string why = errno ? read_error(path) : "";
    closedir(d);
    for (size_t k = 0; why.empty() && k < children.size(); k++)
        why = add(path == "." ? children[k] : path + "/" + children[k],
                  name.empty() ? children[k] : name + "/" + children[k], m);
    return why;
}

// A given path: the folders on its way get entries too, and none of them may
// be a link, since the entry names would then not say where the files are.
std::string add_given(const std::string &given, members &m, std::vector<std::string> &folders)
{
    std::vector<std::string> pieces;
    std::string why = name_pieces(given, pieces);
    if (!why.empty())
        return why;
    for (size_t k = 1; k < pieces.size(); k++) {
        std::string on_way = join(pieces, k);
        struct stat st;
        if (lstat(on_way.c_str(), &st) != 0)
            return read_error(on_way);
        if (S_ISLNK(st.st_mode))
            return link_refused(on_way);
        if (!S_ISDIR(st.st_mode))
            return quoted(on_way) + " is not a folder";
        m[on_way + "/"] = member{on_way, true, 0, st.st_dev, st.st_ino};
    }
    std::string name = join(pieces, pieces.size());
    std::string path = name.empty() ? "." : name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        folders.push_back(path);
    return add(path, name, m);
}

std::string real_path(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

// The archive must not be written into a folder it packs: the next pack
// would pack the last archive.
std::string check_outside(const std::string &archive, const std::vector<std::string> &folders)
{
    size_t cut = archive.find_last_of('/');
    std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : archive.substr(0, cut);
    std::string where = real_path(parent);
    if (where.empty())
        return "cannot write " + quoted(archive) + ": " + strerror(errno);
    for (const std::string &f : folders) {
        std::string packed = real_path(f);
        if (where == packed || where.compare(0, packed.size() + 1, packed + "/") == 0)
            return "the archive " + quoted(archive) + " would lie inside the packed folder " + quoted(f) +
                   "; write it elsewhere";
    }
    return "";
}

// Copies the member's bytes into the archive; it must still be the file
// that was found, and give exactly the size it had then.
std::string write_file(struct archive *a, const member &f)
{
    int fd = open(f.path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return read_error(f.path);
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino || (unsigned long long)st.st_size != f.size)
        why = quoted(f.path) + " changed while it was packed; pack again";
    static char buf[1 << 16];
    unsigned long long total = 0;
    ssize_t n = 0;
    while (why.empty() && (n = read(fd, buf, sizeof buf)) > 0) {
        total += (unsigned long long)n;
        if (total > f.size)
            why = quoted(f.path) + " changed while it was packed; pack again";
        else if (archive_write_data(a, buf, (size_t)n) != n)
            why = std::string("cannot write the archive: ") + archive_error_string(a);
    }
    if (why.empty() && n < 0)
        why = read_error(f.path);
    if (why.empty() && total != f.size)
        why = quoted(f.path) + " changed while it was packed; pack again";
    close(fd);
    return why;
}

std::string write_zip(const std::string &tmp, const members &m)
{
    struct archive *a = archive_write_new();
    if (!a || archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_set_options(a, zip_options) != ARCHIVE_OK) {
        std::string why = std::string("cannot set up the zip writer: ") + (a ? archive_error_string(a) : "no memory");
        archive_write_free(a);
        return why;
    }
    if (archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK) {
        std::string why = "cannot write " + quoted(tmp) + ": " + archive_error_string(a);
        archive_write_free(a);
        return why;
    }
    std::string why;
    for (auto it = m.begin(); why.empty() && it != m.end(); ++it) {
        const member &x = it->second;
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, it->first.c_str());
        archive_entry_set_filetype(e, x.folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, x.folder ? folder_mode : file_mode);
        archive_entry_set_uid(e, 0);
        archive_entry_set_gid(e, 0);
        archive_entry_set_size(e, (la_int64_t)x.size);
        if (archive_write_header(a, e) != ARCHIVE_OK)
            why = "cannot write the entry " + quoted(it->first) + ": " + archive_error_string(a);
        else if (!x.folder)
            why = write_file(a, x);
        archive_entry_free(e);
    }
    if (archive_write_close(a) != ARCHIVE_OK && why.empty())
        why = "cannot write " + quoted(tmp) + ": " + archive_error_string(a);
    archive_write_free(a);
    return why;
}

// Names are stored as UTF-8 and flagged so (Windows' tar would read other
// bytes in the DOS code page): libarchive flags a name that is not ASCII
// when the locale's character set is UTF-8, so this sets one for the writing,
// whatever the publisher's own.
std::string write_members(const std::string &tmp, const members &m)
{
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!utf8)
        return "cannot use the C.UTF-8 locale, which writes the names as UTF-8";
    locale_t before = uselocale(utf8);
    std::string why = write_zip(tmp, m);
    uselocale(before);
    freelocale(utf8);
    return why;
}

} // namespace

std::string pack_zip(const std::string &archive, const std::vector<std::string> &paths, pack_result *out)
{
    *out = pack_result{0, 0, 0};
    members m;
    std::vector<std::string> folders;
    for (const std::string &p : paths) {
        std::string why = add_given(p, m, folders);
        if (!why.empty())
            return why;
    }
    std::string why = check_outside(archive, folders);
    if (!why.empty())
        return why;
    std::string tmp = archive + ".tmp";
    why = write_members(tmp, m);
    struct stat st;
    if (why.empty() && stat(tmp.c_str(), &st) != 0)
        why = "cannot write " + quoted(tmp) + ": " + strerror(errno);
    if (why.empty() && rename(tmp.c_str(), archive.c_str()) != 0)
        why = "cannot write " + quoted(archive) + ": " + strerror(errno);
    if (!why.empty()) {
        unlink(tmp.c_str());
        return why;
    }
    for (const auto &x : m)
        (x.second.folder ? out->folders : out->files)++;
    out->bytes = (unsigned long long)st.st_size;
    return "";
}
