// A part's download (download.h): its attempts, whole or put together from
// the pieces of kept archives, with the retries and the checks that decide
// whether the archive is placed.
#include <string.h>
#include <utility>
#include "base/files.h"
#include "base/log.h"
#include "base/report.h"
#include "text/home_names.h"
#include "install/download.h"
#include "install/part_download.h"
#include "install/pieces.h"
#include "install/records.h"
#include "install/space.h"
#include "net/api_fallback.h"
#include "net/net.h"
#include "net/retry.h"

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

// Missing pieces with less than this many held bytes between them are
// fetched in one range: a request costs a round trip, about what a fast link
// brings in that time.
static const unsigned long long k_range_gap = 128 * 1024;

static unsigned char piece_buf[k_piece_max_bytes];

// One part's fetch: its download, and what its attempts show and keep.
struct part_fetch {
    // The fetch of part k of n into d, whose file is partial in downloads:
    // the bytes d holds already count as brought.
    part_fetch(part_download *d, const setup_part *part, int k, int n, const wchar_t *downloads,
               const wchar_t *partial)
        : d(d), part(part), k(k), n(n), downloads(downloads), partial(partial), high(d->bytes())
    {
    }

    part_download *d;
    const setup_part *part;
    int k, n;
    const wchar_t *downloads;
    const wchar_t *partial;
    unsigned long long high; // the most bytes held so far in this run
    result stop;             // why the fetch stopped, when an attempt stopped it
    // While the part is put together from pieces: which are held, and what
    // came from where.
    const piece_plan *plan = nullptr;
    unsigned long long taken = 0, fetched = 0;
    // Bytes of held pieces that came again inside a fetched range: the
    // missing pieces around them were asked for in one request.
    unsigned long long refetched = 0;
    unsigned ranges = 0;
    DWORD refused = 0; // the status of the last range that failed (0: none came)
    retry_ask ask;     // what a busy server asked of the next attempt

    void start_whole();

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
        http_get_options o = {d, size, api_accept(url, direct), opened == 1 ? d->bytes() : 0, d->validator()};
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
    return secure_stop(url, got, &stop);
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
    start_whole();
    return attempt(number, answer);
}

// What is held goes, and the part comes whole from here on: nothing of this
// run counts as brought any more.
void part_fetch::start_whole()
{
    d->start_over();
    high = 0;
    plan = nullptr;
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
        const char *url = api_address(part->url, number % 2 == 0 && refused >= 400, direct, answer);
        http_get_options o = {d, size, api_accept(url, direct), pos, d->validator(), until};
        http_answer got;
        int ok = http_fetch(url, &o, &got);
        *answer = got.status;
        ranges++;
        fetched += got.bytes;
        if (ok && got.status == 200) {
            // What was put together went with it: all of the part came now.
            log_line(L"part %d of %d: the server sent the whole part for a range", k, n);
            taken = 0;
            refetched = 0;
            break;
        }
        if (ok) {
            for (unsigned j = i; j < after; j++)
                if (plan->held[j])
                    refetched += pieces[j].length;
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

result download_part(const setup_part *part, int k, int n, const home_layout *layout, const wchar_t *archive,
                     int kept_before)
{
    const wchar_t *downloads = layout->downloads;
    wchar_t partial[k_path_chars], record[k_path_chars];
    RETURN_IF_FAILED(partial_path(layout, archive, partial));
    RETURN_IF_FAILED(resume_path(layout, archive, record));
    part_download d(part, k, n, partial, record);
    d.take_over();
    RETURN_IF_FAILED(need_room(part, k, n, downloads, d.bytes()));
    part_fetch f(&d, part, k, n, downloads, partial);
    // A part the list names a map for is put together from the pieces that
    // archives kept from earlier installs hold, when they hold any. The map
    // is asked for only then: a first install, with no archive kept from
    // before (the parts it fetched itself are of the same release), would pay
    // a request per part for nothing. (Its archives go without a map, and the
    // next update cuts them itself.)
    part_map map;
    kept_store kept;
    int mapped = kept_before && part->map_url[0] && part->size != 0 && kept.index(downloads, part->sha256) > 0 &&
                 fetch_map(part, k, n, &map);
    piece_plan plan;
    if (mapped && plan_pieces(&map, &kept, part, k, n, &plan))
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
        if (f.plan) {
            wchar_t again[128] = L"";
            if (f.refetched)
                format_text(again, ARRAYSIZE(again),
                            L" (%llu of them held too: fetched with the missing pieces around them)", f.refetched);
            log_line(L"part %d of %d: %llu bytes taken from kept archives, %llu bytes fetched in %u range%ls%ls", k, n,
                     f.taken, f.fetched, f.ranges, f.ranges == 1 ? L"" : L"s", again);
        }
        if (placed > 0) {
            // Kept beside its archive for the next update: the archive's
            // pieces without cutting it again.
            wchar_t kept_map[k_path_chars];
            if (mapped && map_path(archive, kept_map))
                write_whole(kept_map, map.text, (DWORD)map.len);
            return result();
        }
        if (placed < 0)
            return failure(L"Could not place part %d of %d in %ls (Windows error %lu).", k, n, downloads, error);
        if (f.plan)
            log_line(L"part %d of %d: the archive put together does not match its checksum; the whole part is "
                     L"downloaded",
                     k, n);
        // Bytes joined to earlier ones may come from two versions of a file
        // that changed without a new validator: once more, all of it from
        // this run.
        else if (!d.continued() || round != 1)
            return failure(L"Part %d of %d did not download correctly (its checksum differs). Try again.", k, n);
        f.start_whole();
    }
}
