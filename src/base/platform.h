// What the program asks of Windows where a test must be able to answer in
// its place: every move of a file or folder (those that publish a version
// and replace a record among them), the pipe for tar's standard error, the
// start of a program, and the pauses between attempts. On Wine a folder
// moves while a file inside it is held open and a pipe is always made, so
// these failures exist only as injected ones; and a test of the waits sees
// every pause without sleeping it. The sign-in a proxy asks for is kept and
// asked for here too (the Credential Manager, Windows' credential dialog), so
// that a test answers in the person's place. The product runs on windows_platform; a
// test installs its own for a scope (platform_scope). Any thread.
#pragma once
#include <windows.h>

class platform
{
  public:
    virtual ~platform() = default;
    // Moves a file or folder to a new name that does not exist yet, on the
    // same volume: 1, or 0 with the Windows error in GetLastError.
    virtual int move_file(const wchar_t *from, const wchar_t *to) = 0;
    // Moves file from over file to, written through to the disk before it
    // returns, so that to is the old file or the new one, never neither: 1,
    // or 0 with the Windows error in GetLastError (to then as it was).
    virtual int replace_file(const wchar_t *from, const wchar_t *to) = 0;
    // Renames file from to to, over a file of that name when there is one,
    // in the cache like any write: 1, or 0 with the Windows error in
    // GetLastError.
    virtual int rename_over(const wchar_t *from, const wchar_t *to) = 0;
    // Moves a file to a new name that does not exist yet, written through to
    // the disk before it returns: 1, or 0 with the Windows error in
    // GetLastError (nothing moved).
    virtual int move_file_through(const wchar_t *from, const wchar_t *to) = 0;
    // An anonymous pipe (size 0: the system's default): 1 with both ends, which
    // the caller then owns; or 0 with the Windows error in GetLastError and
    // no handle made.
    virtual int create_pipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size) = 0;
    // CreateProcessW with no application name, no security attributes and
    // the caller's environment: 1 with *pi filled, or 0 with the Windows
    // error in GetLastError and no process made.
    virtual int create_process(wchar_t *line, const wchar_t *folder, BOOL inherit, DWORD flags, STARTUPINFOW *si,
                               PROCESS_INFORMATION *pi) = 0;
    // Pauses the calling thread.
    virtual void sleep_ms(DWORD ms) = 0;
    // The length of one second of the retry waits, in milliseconds: 1000 in
    // the product, shorter in the test build (a build setting).
    virtual DWORD wait_unit_ms() = 0;
    // The sign-in kept for target in the Windows Credential Manager (a
    // generic credential of this user): 1 with its user name and password
    // (each cut to nothing but whole, within its cap with the 0), or 0 when
    // none is kept or it does not fit.
    virtual int read_sign_in(const wchar_t *target, wchar_t *user, DWORD user_cap, wchar_t *password,
                             DWORD password_cap) = 0;
    // Keeps it there, for this user on this computer: 1, or 0 with the
    // Windows error in GetLastError.
    virtual int keep_sign_in(const wchar_t *target, const wchar_t *user, const wchar_t *password) = 0;
    // Asks the person in Windows' own credential dialog, which names target
    // and shows message, with a box to remember the answer unless remember
    // is NULL: 1 with it (and *remember), or 0 when they cancelled or no
    // dialog could show.
    virtual int ask_sign_in(const wchar_t *target, const wchar_t *message, wchar_t *user, DWORD user_cap,
                            wchar_t *password, DWORD password_cap, int *remember) = 0;
};

// Windows' own calls.
class windows_platform : public platform
{
  public:
    int move_file(const wchar_t *from, const wchar_t *to) override;
    int replace_file(const wchar_t *from, const wchar_t *to) override;
    int rename_over(const wchar_t *from, const wchar_t *to) override;
    int move_file_through(const wchar_t *from, const wchar_t *to) override;
    int create_pipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *sa, DWORD size) override;
    int create_process(wchar_t *line, const wchar_t *folder, BOOL inherit, DWORD flags, STARTUPINFOW *si,
                       PROCESS_INFORMATION *pi) override;
    void sleep_ms(DWORD ms) override;
    DWORD wait_unit_ms() override;
    int read_sign_in(const wchar_t *target, wchar_t *user, DWORD user_cap, wchar_t *password,
                     DWORD password_cap) override;
    int keep_sign_in(const wchar_t *target, const wchar_t *user, const wchar_t *password) override;
    int ask_sign_in(const wchar_t *target, const wchar_t *message, wchar_t *user, DWORD user_cap, wchar_t *password,
                    DWORD password_cap, int *remember) override;
};

// The platform in use: windows_platform unless a platform_scope says otherwise.
platform &os();

// Puts a platform in use for its own lifetime, then gives back the one used
// before; scopes nest. Only while no other thread of the process uses os():
// the choice is one for the whole process.
class platform_scope
{
  public:
    explicit platform_scope(platform &p);
    ~platform_scope();
    platform_scope(const platform_scope &) = delete;
    platform_scope &operator=(const platform_scope &) = delete;

  private:
    platform *previous_;
};
