#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <utility>
#include "base/files.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/report.h"
#include "home/home.h"
#include "install/download.h"
#include "install/install.h"
#include "install/kept.h"
#include "text/piece_map.h"
#include "install/space.h"
#include "net/net.h"

static unsigned char file_sha256_buf[1 << 20];

// Adds the open file's bytes to the hash: 1 with their count, 0 when it
// cannot be read whole.
static int hash_handle_into(HANDLE h, sha256_state *s, unsigned long long *bytes)
{
    *bytes = 0;
    DWORD got = 0;
    BOOL read_ok;
    while ((read_ok = ReadFile(h, file_sha256_buf, sizeof file_sha256_buf, &got, NULL)) && got > 0) {
        sha256_add(s, file_sha256_buf, got);
        *bytes += got;
    }
    // A read that failed half-way must not pass for the digest of the file.
    return read_ok != 0;
}

int file_sha256(const wchar_t *path, char out[k_sha256_text])
{
    sha256_state s;
    sha256_begin(&s);
    unsigned long long bytes;
    unique_handle h(
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL));
    int read_ok = h.valid() && hash_handle_into(h.get(), &s, &bytes);
    return sha256_end(&s, out) && read_ok;
}

part_download::part_download(const setup_part *part, int k, int n, const wchar_t *partial, const wchar_t *record)
    : part_(part), k_(k), n_(n), partial_(partial), record_(record)
{
    validator_[0] = 0;
    sha256_begin(&sha_);
}

part_download::~part_download()
{
    char ignored[k_sha256_text];
    sha256_end(&sha_, ignored);
}

// The record's validator when it is the record of a download from the
// part's address: 1, else 0.
int part_download::read_record(char validator[k_validator_bytes])
{
    unsigned char text[k_validator_bytes + k_url_bytes + 2];
    size_t len = 0;
    char url[k_url_bytes];
    return read_small_file(record_, text, sizeof text, &len) == 1 &&
           resume_record_read((const char *)text, len, validator, url) && strcmp(url, part_->url) == 0;
}

// Names the answer in the record; the bytes held are continued only when it
// was written.
void part_download::write_record_for(const char *validator)
{
    char text[k_validator_bytes + k_url_bytes + 2];
    if (resume_record_form(validator, part_->url, text, sizeof text) < (int)sizeof text && write_record(record_, text))
        memcpy(validator_, validator, k_validator_bytes);
}

int part_download::take_over()
{
    char validator[k_validator_bytes];
    int not_plain;
    unique_handle h(open_own(partial_, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN, &not_plain));
    int taken = h.valid() && read_record(validator) && hash_handle_into(h.get(), &sha_, &got_) &&
                got_ <= (part_->size != 0 ? part_->size : k_part_max_bytes);
    if (taken) {
        memcpy(validator_, validator, sizeof validator);
        continued_ = got_ > 0;
        log_line(L"part %d of %d: %llu bytes of an earlier run are here (validator %hs)", k_, n_, got_, validator);
        return 1;
    }
    if (not_plain)
        log_line(L"%ls is not a plain file of the setup's: its name goes, and the part starts over", partial_);
    h.reset();
    start_over();
    remove_name(partial_);
    return 0;
}

int part_download::open(int any_held)
{
    // Bytes are continued only in the plain file the setup wrote; anything
    // else at the name is replaced by a new file.
    int not_plain = 0;
    file_.reset();
    write_error_ = 0;
    if (got_ > 0 && (validator_[0] || any_held) && !whole_next_) {
        file_.reset(open_own(partial_, GENERIC_WRITE, 0, FILE_FLAG_SEQUENTIAL_SCAN, &not_plain));
        if (file_.valid())
            return 1;
    }
    if (not_plain)
        log_line(L"%ls is not a plain file of the setup's any more: the part starts over", partial_);
    file_.reset(create_new(partial_, GENERIC_WRITE, 0, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file_.valid())
        return -1;
    start_over();
    return 0;
}

int part_download::trim()
{
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)got_;
    return SetFilePointerEx(file_.get(), at, NULL, FILE_BEGIN) && SetEndOfFile(file_.get());
}

void part_download::close()
{
    file_.reset();
}

int part_download::start_over()
{
    LARGE_INTEGER zero = {};
    if (file_.valid() && (!SetFilePointerEx(file_.get(), zero, NULL, FILE_BEGIN) || !SetEndOfFile(file_.get())))
        return 0;
    char ignored[k_sha256_text];
    sha256_end(&sha_, ignored);
    sha256_begin(&sha_);
    got_ = 0;
    halfway_ = 0;
    continued_ = 0;
    validator_[0] = 0;
    remove_name(record_);
    return 1;
}

void part_download::ask_whole_next()
{
    whole_next_ = 1;
}

int part_download::begin(unsigned long long start, const char *validator)
{
    if (start != 0) {
        continued_ = 1;
        if (!validator_[0] && validator[0])
            write_record_for(validator);
        return 1;
    }
    if (!start_over())
        return 0;
    whole_next_ = 0;
    if (validator[0])
        write_record_for(validator);
    return 1;
}

int part_download::take(const unsigned char *data, DWORD len)
{
    DWORD done = 0;
    BOOL wrote = WriteFile(file_.get(), data, len, &done, NULL);
    if (!wrote || done != len) {
        // A short write without an error is the drive running full.
        write_error_ = wrote ? ERROR_DISK_FULL : GetLastError();
        return 0;
    }
    sha256_add(&sha_, data, len);
    got_ += len;
    unsigned long long size = part_->size;
    if (size != 0)
        progress((LONG)(got_ * 100 / size));
    if (k_ && !halfway_ && size != 0 && got_ * 2 >= size) {
        halfway_ = 1;
        crash_point("download", k_);
    }
    return 1;
}

int part_download::digest(char out[k_sha256_text])
{
    return sha256_end(&sha_, out);
}

int part_download::finish(const wchar_t *archive, DWORD *error)
{
    file_.reset();
    char digest_text[k_sha256_text];
    int hashed = digest(digest_text);
    int matches = hashed && strcmp(digest_text, part_->sha256) == 0;
    log_line(L"part %d of %d: downloaded, checksum %hs%ls", k_, n_, hashed ? digest_text : "(none)",
             matches ? L" matches" : L" differs");
    if (!matches) {
        remove_name(partial_);
        remove_name(record_);
        return 0;
    }
    if (!MoveFileExW(partial_, archive, MOVEFILE_REPLACE_EXISTING)) {
        *error = GetLastError();
        remove_name(partial_);
        remove_name(record_);
        return -1;
    }
    remove_name(record_);
    return 1;
}

void part_download::give_up()
{
    file_.reset();
    if (got_ == 0 || !validator_[0]) {
        remove_name(partial_);
        remove_name(record_);
    }
}

const char *attempt_address(const char *url, int n, char direct[k_url_bytes], DWORD *answer,
                            int (*link_for)(const char *, char *, DWORD *))
{
    return n % 2 == 0 && link_for(url, direct, answer) ? direct : url;
}

result use_downloads(const wchar_t *downloads)
{
    // A link there (a junction, or a symbolic link as the user or another
    // program may leave in a home chosen by hand) would carry the archives,
    // and the clean-up's deletions, into whatever folder it points at.
    DWORD attrs = GetFileAttributesW(downloads);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        mkdirs(downloads);
        attrs = GetFileAttributesW(downloads);
    }
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        log_line(L"%ls is a link (attributes 0x%lx): refused", downloads, attrs);
        return failure(L"The downloads folder %ls is a link to another place (a junction or symbolic link). The "
                       L"setup keeps its downloads only in a folder of its own: remove the link, then run the setup "
                       L"again.",
                       downloads);
    }
    return result();
}

// A part that cannot fit would fail only once it filled the drive, and
// again on every retry: say so before the first byte. A volume that does not
// tell its free space is tried as before.
static result need_room(const setup_part *part, int k, int n, const wchar_t *downloads, unsigned long long have)
{
    return need_space(downloads, k, n, part->size > have ? part->size - have : 0);
}

// Why a part's file could not be opened or written (error): a full drive
// says so, with the space; anything else names the folder.
static result write_failure(const wchar_t *downloads, int k, int n, DWORD error)
{
    if (disk_full_error(error))
        return space_failure(downloads, k, n, 0);
    return failure_code(error, L"Could not write to %ls.", downloads);
}

// An attempt that brings at least this many new bytes does not count as a
// failed one.
static const unsigned long long k_progress_bytes = 1ULL << 20;

// A part's map of pieces, fetched from the list's address and checked.
struct part_map {
    char *text = nullptr;
    size_t len = 0;
    map_piece *pieces = nullptr;
    unsigned count = 0;
    part_map() = default;
    part_map(const part_map &) = delete;
    part_map &operator=(const part_map &) = delete;
    ~part_map()
    {
        free(text);
        free(pieces);
    }
};

// The receiver of a map: at most its size, in memory.
class fixed_sink final : public http_receiver
{
  public:
    fixed_sink(char *buf, size_t cap) : buf_(buf), cap_(cap)
    {
    }
    int begin(unsigned long long start, const char *) override
    {
        len_ = 0;
        return start == 0;
    }
    int take(const unsigned char *data, DWORD len) override
    {
        if (len > cap_ - len_)
            return 0;
        memcpy(buf_ + len_, data, len);
        len_ += len;
        return 1;
    }
    size_t len() const
    {
        return len_;
    }

  private:
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
};

static int collect_piece(void *ctx, const map_piece *piece)
{
    part_map *m = static_cast<part_map *>(ctx);
    m->pieces[m->count++] = *piece;
    return 1;
}

// Fetches the map the list names for the part (twice at most: it only saves
// bytes, and the whole part has retries of its own) and holds it to the
// list: its size and checksum, and an archive of the part's checksum and
// size. 1 with its pieces in m; 0 when there is none to use (logged why).
static int fetch_map(const setup_part *part, int k, int n, part_map *m)
{
    m->text = static_cast<char *>(malloc((size_t)part->map_size));
    if (!m->text)
        return 0;
    fixed_sink sink(m->text, (size_t)part->map_size);
    DWORD status = 0;
    int got = 0;
    for (int attempt = 0; attempt < 2 && !got; attempt++)
        got = http_get(part->map_url, &sink, part->map_size, NULL, &status) && sink.len() == part->map_size;
    if (!got) {
        log_line(L"part %d of %d: its map could not be fetched (%lu); the whole part is downloaded", k, n, status);
        return 0;
    }
    m->len = sink.len();
    sha256_state s;
    char sha[k_sha256_text];
    int hashed = sha256_begin(&s);
    if (hashed)
        sha256_add(&s, m->text, (DWORD)m->len);
    if (!hashed || !sha256_end(&s, sha) || strcmp(sha, part->map_sha256) != 0) {
        log_line(L"part %d of %d: its map does not match its checksum; the whole part is downloaded", k, n);
        return 0;
    }
    piece_map_head head;
    if (!piece_map_read(m->text, m->len, &head, NULL, NULL) || strcmp(head.sha256, part->sha256) != 0 ||
        head.size != part->size || head.pieces == 0) {
        log_line(L"part %d of %d: its map does not describe its archive; the whole part is downloaded", k, n);
        return 0;
    }
    m->pieces = static_cast<map_piece *>(malloc(head.pieces * sizeof *m->pieces));
    m->count = 0;
    return m->pieces && piece_map_read(m->text, m->len, &head, collect_piece, m) && m->count == head.pieces;
}

// Which pieces of the new archive the kept archives hold.
struct piece_plan {
    const part_map *map = nullptr;
    kept_store *kept = nullptr;
    const kept_piece **source = nullptr; // per piece, NULL when it is fetched
    unsigned char *held = nullptr;       // per piece, 1 when source is not NULL
    piece_plan() = default;
    piece_plan(const piece_plan &) = delete;
    piece_plan &operator=(const piece_plan &) = delete;
    ~piece_plan()
    {
        free(source);
        free(held);
    }
    // The first piece that holds byte pos.
    unsigned at(unsigned long long pos) const
    {
        unsigned lo = 0, hi = map->count;
        while (hi - lo > 1) {
            unsigned mid = lo + (hi - lo) / 2;
            if (map->pieces[mid].offset <= pos)
                lo = mid;
            else
                hi = mid;
        }
        return lo;
    }
    // The bytes of held pieces from pos on.
    unsigned long long held_from(unsigned long long pos) const
    {
        unsigned long long sum = 0;
        for (unsigned i = 0; i < map->count; i++)
            if (held[i] && map->pieces[i].offset >= pos)
                sum += map->pieces[i].length;
        return sum;
    }
};

// Pairs the map's pieces with those of the archives kept in downloads: 1
// when at least one is held, else 0 (the part is downloaded whole).
static int plan_pieces(const part_map *map, kept_store *kept, const wchar_t *downloads, const setup_part *part, int k,
                       int n, piece_plan *plan)
{
    if (kept->index(downloads, part->sha256) == 0)
        return 0;
    plan->map = map;
    plan->kept = kept;
    plan->source = static_cast<const kept_piece **>(calloc(map->count, sizeof *plan->source));
    plan->held = static_cast<unsigned char *>(calloc(map->count, 1));
    if (!plan->source || !plan->held)
        return 0;
    unsigned long long bytes = 0;
    unsigned pieces = 0;
    for (unsigned i = 0; i < map->count; i++) {
        plan->source[i] = kept->find(map->pieces[i].sha256, map->pieces[i].length);
        if (plan->source[i]) {
            plan->held[i] = 1;
            bytes += map->pieces[i].length;
            pieces++;
        }
    }
    log_line(L"part %d of %d: %u of its %u pieces (%llu of %llu bytes) are in kept archives", k, n, pieces,
             map->count, bytes, part->size);
    return pieces > 0;
}

// Missing pieces with less than this many held bytes between them are
// fetched in one range: a request costs a round trip, about what a fast link
// brings in that time.
static const unsigned long long k_range_gap = 128 * 1024;

static unsigned char piece_buf[k_piece_max_bytes];

// One part's fetch: its download, and what its attempts show and keep.
struct part_fetch {
    part_download *d;
    const setup_part *part;
    int k, n;
    const wchar_t *downloads;
    const wchar_t *partial;
    unsigned long long high; // the most bytes held so far in this run
    result stop;             // why the fetch stopped, when an attempt stopped it
    // While the part is put together from pieces: which are held, and what
    // came from where.
    const piece_plan *plan;
    unsigned long long taken, fetched;
    unsigned ranges;
    DWORD refused; // the status of the last range that failed (0: none came)
    retry_ask ask; // what a busy server asked of the next attempt

    attempt_result attempt(int attempt, DWORD *answer);
    attempt_result piece_attempt(int attempt, DWORD *answer);
    attempt_result whole_instead(int attempt, DWORD *answer, const wchar_t *why);
    attempt_result after_failure();
    attempt_result write_stopped(const wchar_t *what, DWORD error);
    int ends_attempts(const char *url, const http_answer *got);
    void waiting(DWORD answer, int seconds);
};

// One attempt: the rest of the part when bytes with a validator are here,
// else all of it; the body goes to the download file while it is hashed.
// A failure that brought at least k_progress_bytes new bytes uses up no
// attempt. No file to write stops the fetch.
attempt_result part_fetch::attempt(int attempt, DWORD *answer)
{
    unsigned long long size = part->size;
    int opened = d->open();
    DWORD open_error = GetLastError();
    if (opened == 1) {
        status(L"Downloading part %d of %d (%llu MB, %llu MB already here)...", k, n, size / 1048576ULL,
               d->bytes() / 1048576ULL);
        if (size != 0)
            progress((LONG)(d->bytes() * 100 / size));
    } else {
        status(L"Downloading part %d of %d (%llu MB)...", k, n, size / 1048576ULL);
    }
    if (opened < 0)
        return write_stopped(L"open", open_error);
    int ok = d->trim();
    // Cutting the file writes to the drive too (Wine does even when its
    // size stays): on a full drive that ends the part as any write does.
    DWORD trim_error = ok ? 0 : GetLastError();
    if (!ok && disk_full_error(trim_error)) {
        d->close();
        return write_stopped(L"write to", trim_error);
    }
    http_answer got;
    memset(&got, 0, sizeof got);
    got.retry_after = -1;
    *answer = 0;
    char direct[k_url_bytes];
    const char *url = part->url;
    if (ok) {
        url = attempt_address(part->url, attempt, direct, answer);
        http_get_options o = {d, size, url == direct ? L"application/octet-stream" : NULL, opened == 1 ? d->bytes() : 0,
                              d->validator()};
        ok = http_fetch(url, &o, &got);
        *answer = got.status;
    }
    d->close();
    progress(-1);
    if (ok)
        return attempt_done;
    // A write that failed ends the part at once: trying again would meet
    // the same drive.
    if (d->write_error())
        return write_stopped(L"write to", d->write_error());
    if (ends_attempts(url, &got))
        return attempt_stop;
    attempt_result counted = after_failure();
    // The server refused to continue: the next attempt asks for all of it.
    if (counted != attempt_progressed && got.mismatch) {
        d->ask_whole_next();
        return attempt_retry;
    }
    return counted;
}

// Takes what a failed request's answer says about the attempts to come: a
// busy server's wait, and a secure connection that could not be checked,
// which ends them (1): every retry meets the same network and certificate.
int part_fetch::ends_attempts(const char *url, const http_answer *got)
{
    ask.asked = got->retry_after;
    if (got->status != 0 || !secure_failure(got->error))
        return 0;
    stop = untrusted_failure(url, got);
    return 1;
}

// The part's file could not be opened or written (error): the fetch stops
// at once, since another attempt would meet the same drive.
attempt_result part_fetch::write_stopped(const wchar_t *what, DWORD error)
{
    log_line(L"could not %ls %ls (Windows error %lu)", what, partial, error);
    stop = write_failure(downloads, k, n, error);
    return attempt_stop;
}

// What a failed attempt counts as: one that brought k_progress_bytes new
// bytes uses up none.
attempt_result part_fetch::after_failure()
{
    unsigned long long fresh = d->bytes() > high ? d->bytes() - high : 0;
    if (d->bytes() > high)
        high = d->bytes();
    return fresh >= k_progress_bytes ? attempt_progressed : attempt_failed;
}

// Gives up putting the part together: what was put together goes, and the
// whole part is downloaded the usual way, starting with this attempt.
attempt_result part_fetch::whole_instead(int number, DWORD *answer, const wchar_t *why)
{
    log_line(L"part %d of %d: %ls; the whole part is downloaded", k, n, why);
    d->close();
    d->start_over();
    high = 0;
    plan = nullptr;
    return attempt(number, answer);
}

// One attempt at putting the part together, from the bytes held on: each
// held piece is read from its kept archive and checked, the others come in
// single ranges (missing pieces close together in one). A piece that does
// not match, or a range answered with other bytes than asked, gives up the
// pieces for the whole part. A 200 to a range (a host that ignores Range, or
// a file changed since the first range) is the whole part.
attempt_result part_fetch::piece_attempt(int number, DWORD *answer)
{
    *answer = 0;
    unsigned long long size = part->size;
    int opened = d->open(1);
    DWORD open_error = GetLastError();
    if (opened < 0)
        return write_stopped(L"open", open_error);
    unsigned long long pos = d->bytes();
    status(L"Downloading part %d of %d (%llu MB, %llu MB already here)...", k, n, size / 1048576ULL,
           (pos + plan->held_from(pos)) / 1048576ULL);
    progress((LONG)(pos * 100 / size));
    if (!d->trim()) {
        DWORD error = GetLastError();
        d->close();
        if (disk_full_error(error))
            return write_stopped(L"write to", error);
        return attempt_failed;
    }
    const map_piece *pieces = plan->map->pieces;
    unsigned count = plan->map->count;
    unsigned i = plan->at(pos);
    while (pos < size) {
        const kept_piece *from = plan->source[i];
        if (from && pieces[i].offset == pos) {
            if (!plan->kept->read_piece(from, piece_buf)) {
                wchar_t why[k_path_chars + 64];
                format_text(why, ARRAYSIZE(why), L"a piece of %ls does not match its checksum",
                            plan->kept->path(from->archive));
                return whole_instead(number, answer, why);
            }
            if (!d->take(piece_buf, pieces[i].length)) {
                d->close();
                return write_stopped(L"write to", d->write_error());
            }
            taken += pieces[i].length;
            pos += pieces[i].length;
            i++;
            continue;
        }
        unsigned after = piece_range_after(pieces, plan->held, count, i, k_range_gap);
        unsigned long long until = pieces[after - 1].offset + pieces[after - 1].length;
        // After the address answered with an error, every second attempt
        // goes through the release API, as a whole download's do; a link
        // that broke stays on the address whose validator the ranges carry
        // (another address may name the same file with another, and its 200
        // would bring the whole part).
        char direct[k_url_bytes];
        const char *url = part->url;
        if (number % 2 == 0 && refused >= 400 && api_link_for(part->url, direct, answer))
            url = direct;
        http_get_options o = {d, size, url == direct ? L"application/octet-stream" : NULL, pos, d->validator(),
                              until};
        http_answer got;
        int ok = http_fetch(url, &o, &got);
        *answer = got.status;
        ranges++;
        fetched += got.bytes;
        if (ok && got.status == 200) {
            // What was put together went with it: all of the part came now.
            log_line(L"part %d of %d: the server sent the whole part for a range", k, n);
            taken = 0;
            break;
        }
        if (ok) {
            pos = until;
            i = after;
            continue;
        }
        d->close();
        progress(-1);
        if (d->write_error())
            return write_stopped(L"write to", d->write_error());
        if (ends_attempts(url, &got))
            return attempt_stop;
        refused = got.status;
        if (got.mismatch)
            return whole_instead(number, answer, L"a range was answered with other bytes");
        return after_failure();
    }
    d->close();
    progress(-1);
    return attempt_done;
}

void part_fetch::waiting(DWORD answer, int seconds)
{
    status(L"Part %d of %d: the download server didn't answer (%lu). Trying again in %d s...", k, n, answer, seconds);
}

result download_part(const setup_part *part, int k, int n, const wchar_t *downloads, const wchar_t *archive,
                     int portable)
{
    wchar_t partial[k_path_chars], record[k_path_chars];
    RETURN_IF_FAILED(need_path(portable, partial, L"%ls" VB_PARTIAL_END, archive));
    RETURN_IF_FAILED(need_path(portable, record, L"%ls" VB_RESUME_END, archive));
    part_download d(part, k, n, partial, record);
    d.take_over();
    RETURN_IF_FAILED(need_room(part, k, n, downloads, d.bytes()));
    part_fetch f = {&d, part, k, n, downloads, partial, d.bytes(), result(), nullptr, 0, 0, 0, 0, retry_ask()};
    // A part the list names a map for is put together from the pieces that
    // archives kept from earlier installs hold, when they hold any.
    part_map map;
    int mapped = part->map_url[0] && part->size != 0 && fetch_map(part, k, n, &map);
    kept_store kept;
    piece_plan plan;
    if (mapped && plan_pieces(&map, &kept, downloads, part, k, n, &plan))
        f.plan = &plan;
    auto attempt = [&](int number, DWORD *answer) {
        return f.plan ? f.piece_attempt(number, answer) : f.attempt(number, answer);
    };
    auto waiting = [&](DWORD answer, int seconds) { f.waiting(answer, seconds); };
    for (int round = 1;; round++) {
        DWORD last = 0;
        int whole = part->size != 0 && d.bytes() == part->size && d.validator()[0];
        if (!whole && !fetch_with_waits(attempt, waiting, &last, &f.ask)) {
            if (f.stop.failed())
                return std::move(f.stop);
            d.give_up();
            if (f.ask.beyond) {
                unsigned long long minutes = ((unsigned long long)f.ask.asked + 59) / 60;
                return failure(L"Downloading part %d of %d paused: the download server is busy and asked the setup "
                               L"to come back in %llu minutes. The parts already downloaded are kept: run the setup "
                               L"again then, and it carries on from here.",
                               k, n, minutes > 0 ? minutes : 1);
            }
            if (retryable_status(last))
                return failure(L"Downloading part %d of %d failed: the download server is failing right now (tried 8 "
                               L"times over 3 minutes). This is on the server's side. The parts already downloaded "
                               L"are kept: run VelmorinBuilder.exe again in a few minutes and it carries on from "
                               L"here.",
                               k, n);
            return failure(L"Downloading part %d of %d failed. Check your connection and free space, then try again.",
                           k, n);
        }
        DWORD error = 0;
        int placed = d.finish(archive, &error);
        if (f.plan)
            log_line(L"part %d of %d: %llu bytes taken from kept archives, %llu bytes fetched in %u ranges", k, n,
                     f.taken, f.fetched, f.ranges);
        if (placed > 0) {
            // Kept beside its archive for the next update: the archive's
            // pieces without cutting it again.
            wchar_t kept_map[k_path_chars];
            if (mapped && home_path(kept_map, L"%ls" VB_MAP_END, archive) >= 0)
                write_whole(kept_map, map.text, (DWORD)map.len);
            return result();
        }
        if (placed < 0)
            return failure(L"Could not place part %d of %d in %ls (Windows error %lu).", k, n, downloads, error);
        if (f.plan) {
            log_line(L"part %d of %d: the archive put together does not match its checksum; the whole part is "
                     L"downloaded",
                     k, n);
            f.plan = nullptr;
            d.start_over();
            f.high = 0;
            continue;
        }
        // Bytes joined to earlier ones may come from two versions of a file
        // that changed without a new validator: once more, all of it from
        // this run.
        if (d.continued() && round == 1) {
            d.start_over();
            f.high = 0;
            continue;
        }
        return failure(L"Part %d of %d did not download correctly (its checksum differs). Try again.", k, n);
    }
}
