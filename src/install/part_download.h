// A part's download on its way to disk, as one object: the partial file
// ("<archive>.part"), the record beside it ("<archive>.resume": the validator
// of the answer its bytes came in and the part's address) and the SHA-256
// over exactly the bytes the file holds. What it holds (the file's handle,
// the hash) it releases on every way out; the files on disk stay, for the
// next attempt or run, unless an operation says they go. The record's text
// is net/resume_text's; only this object writes and reads it. Worker thread;
// nothing here ends the run.
#pragma once
#include <windows.h>
#include "base/handles.h"
#include "base/sizes.h"
#include "text/setup_list.h"
#include "net/net.h"
#include "net/sha256.h"

class part_download final : public http_receiver
{
  public:
    // Part k of n (k 0: the test build never stops in it), to be downloaded
    // into partial with its record at record. Holds no bytes yet; the part
    // and both paths must outlive the object.
    part_download(const setup_part *part, int k, int n, const wchar_t *partial, const wchar_t *record);
    ~part_download();
    part_download(const part_download &) = delete;
    part_download &operator=(const part_download &) = delete;

    // Takes over the partial download of an earlier run when its record says
    // where it came from and the address is still the part's: its bytes are
    // hashed again (a power cut may have left anything in them; the final
    // checksum decides): 1 with them held. Only a plain file with one name
    // is continued: a link or a second name there would have the download
    // written into a file elsewhere. Otherwise 0, after starting over with
    // the partial's name removed (by name alone).
    int take_over();
    // Opens the file for an attempt: 1 when the bytes held are continued (the
    // plain file of the setup's, bytes with a validator, and the server did
    // not refuse the last continuation); else 0 with a new empty file of the
    // setup's at the name and the download started over; -1 when no file can
    // be opened (the Windows error in GetLastError, nothing changed). With
    // any_held, bytes this run put together are continued without a
    // validator too (each piece of them was checked).
    int open(int any_held = 0);
    // Cuts the open file to the bytes the hash covers (the tail of a write
    // that failed half-way goes): 1, or 0 when it cannot be cut.
    int trim();
    // Closes the file after an attempt.
    void close();
    // Drops what is held: the hash starts anew, the record goes (it never
    // names bytes that are not there), and the open file is cut to nothing:
    // 1, or 0 when the file cannot be cut (then nothing changed).
    int start_over();
    // The server refused to continue the bytes held: the next open starts a
    // new file and asks for all of it.
    void ask_whole_next();

    // An answer begins (http_receiver): at start 0 the whole file comes, as a
    // new download: what is held goes (start_over), and the record names the
    // answer (when it has a validator) before any of its bytes are kept. At
    // any other start the answer continues the bytes held (and the record
    // names it when none did: bytes put together from pieces had none).
    int begin(unsigned long long start, const char *validator) override;
    // Appends a piece of the body (http_receiver): written to the file and
    // hashed; moves the bar to the bytes held * 100 / size (of a part with a
    // size); in the test build a run can stop here half-way through part k
    // (crash_point "download-k"). 1, or 0 when the write fails.
    int take(const unsigned char *data, DWORD len) override;

    // The SHA-256 of the bytes taken as hex: 1, or 0 when the system could
    // not give it. The hash is used up: start over before taking more.
    int digest(char out[k_sha256_text]);
    // Finishes the download: the file is closed and its checksum checked
    // against the part's; when it matches, the file moves into place as
    // archive (replacing the name only: whatever was there, a link or a
    // second name of a file elsewhere included, loses that name) and the
    // record goes: 1. 0 when the checksum differs, -1 (*error: the Windows
    // error) when the move failed; both names go then.
    int finish(const wchar_t *archive, DWORD *error);
    // Gives the download up: what arrived stays for the next run when it can
    // be continued (bytes with a validator); otherwise both names go.
    void give_up();

    // The bytes held (the file's, all hashed).
    unsigned long long bytes() const
    {
        return got_;
    }
    // The validator of the answer they came in, "" for none.
    const char *validator() const
    {
        return validator_;
    }
    // 1 when bytes were added to earlier ones (of this run or an earlier).
    int continued() const
    {
        return continued_;
    }
    // The Windows error of the last write to the file that failed since it
    // was opened (0: none): a write that fails is the drive's doing, not the
    // server's.
    DWORD write_error() const
    {
        return write_error_;
    }

  private:
    int read_record(char validator[k_validator_bytes]);
    void write_record_for(const char *validator);

    const setup_part *part_;
    int k_, n_;
    const wchar_t *partial_;
    const wchar_t *record_;
    unique_handle file_;
    sha256_state sha_;
    unsigned long long got_ = 0;
    char validator_[k_validator_bytes];
    int whole_next_ = 0;
    int continued_ = 0;
    int halfway_ = 0;
    DWORD write_error_ = 0;
};
