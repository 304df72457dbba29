// The part's download object (part_download.h): its partial file, its
// resume record and the hash over the bytes held.
#include <string.h>
#include "base/crash_point.h"
#include "base/files.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/report.h"
#include "install/part_download.h"
#include "install/records.h"
#include "text/resume_text.h"

// The hash is begun here and stays open over the bytes counted in got_, so that take_over and take
// can add to it and start_over or the destructor has one to end.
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
    // In both places where begin calls this, validator_ is empty, so a record that does not fit or
    // cannot be written leaves it empty. Then open drops the bytes unless any_held is set, and
    // give_up removes the partial file.
    if (resume_record_form(validator, part_->url, text, sizeof text) < (int)sizeof text && write_record(record_, text))
        memcpy(validator_, validator, k_validator_bytes);
}

int part_download::take_over()
{
    char validator[k_validator_bytes];
    int not_plain;
    unique_handle h(open_own(partial_, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN, &not_plain));
    // The record is read first, so a file without a matching one is not hashed. Hashing the file
    // brings sha_ and got_ to where take would have left them. A size of 0 means unknown, and the
    // general limit applies.
    int taken = h.valid() && read_record(validator) && sha256_add_file(h.get(), &sha_, &got_) &&
                got_ <= (part_->size != 0 ? part_->size : k_part_max_bytes);
    if (taken) {
        memcpy(validator_, validator, sizeof validator);
        continued_ = got_ > 0;
        log_line(L"part %d of %d: %llu bytes of an earlier run are here (validator %hs)", k_, n_, got_, validator);
        return 1;
    }
    if (not_plain)
        log_line(L"%ls is not a plain file of the setup's: its name goes, and the part starts over", partial_);
    // The handle does not share deletion, so it must be closed before the name can go. start_over
    // also drops whatever a failed attempt had already hashed.
    h.reset();
    start_over();
    remove_name(partial_);
    return 0;
}

// Gives 1 when the held bytes are kept, 0 for a new empty file, -1 when none could be made. After
// 1 the handle stands at offset 0, so trim must run before take appends.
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
    // A failed write can leave the file longer than got_: with 1000 bytes counted and 1300 on
    // disk, the last 300 are cut and writing goes on at 1000.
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
    // A start of 0 brings the whole part, so the old bytes go first. This must precede
    // write_record_for, because start_over clears the validator and removes the record.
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
    // Counted and hashed only after a full write, so got_ and sha_ describe the same bytes.
    sha256_add(&sha_, data, len);
    got_ += len;
    unsigned long long size = part_->size;
    if (size != 0)
        progress((LONG)(got_ * 100 / size));
    // Passed once per start: for a size of 101, 50 bytes give 100 and do not count, 51 give 102
    // and do.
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
    // The partial file must be closed before it can be renamed or removed.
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
    if (!os().rename_over(partial_, archive)) {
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
    // Without bytes or a validator a later run could not continue, so nothing is kept; otherwise
    // both files stay for take_over.
    if (got_ == 0 || !validator_[0]) {
        remove_name(partial_);
        remove_name(record_);
    }
}
