// Runs "osslsigncode verify" and reads its report. A verifier of our own would
// be a second parser of PE files, PKCS#7 and RFC 3161 answers that checks
// what a signature is worth: osslsigncode is the maintained one, in Debian,
// and the one that the publisher's signing already depends on.
#include "exe_signature.h"
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Runs argv with standard output and error into text; the exit status, or -1
// when it could not be started or did not exit.
int run_capture(const char *const *argv, std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", 0, 0);
    posix_spawn_file_actions_adddup2(&acts, fds[1], 1);
    posix_spawn_file_actions_adddup2(&acts, fds[1], 2);
    posix_spawn_file_actions_addclose(&acts, fds[0]);
    posix_spawn_file_actions_addclose(&acts, fds[1]);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &acts, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&acts);
    close(fds[1]);
    if (err == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, (size_t)n);
    }
    close(fds[0]);
    if (err != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rest of the first line that starts (after blanks) with prefix, or "".
std::string value_after(const std::string &text, const char *prefix, size_t from = 0)
{
    size_t plen = strlen(prefix);
    for (size_t at = from; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        size_t k = at;
        while (k < end && (text[k] == ' ' || text[k] == '\t'))
            k++;
        if (end - k >= plen && text.compare(k, plen, prefix) == 0) {
            std::string v = text.substr(k + plen, end - k - plen);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\r'))
                v.pop_back();
            return v;
        }
        at = end + 1;
    }
    return "";
}

bool has(const std::string &text, const char *what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

int check_exe_signature(const char *exe, const char *roots_pem, exe_signature *out)
{
    *out = exe_signature{};
    if (access(exe, R_OK) != 0) {
        out->problem = std::string("cannot read ") + exe;
        return 0;
    }
    if (access(roots_pem, R_OK) != 0) {
        out->problem = std::string("cannot read the trusted roots ") + roots_pem;
        return 0;
    }
    const char *argv[] = {"osslsigncode", "verify", "-in", exe, "-CAfile", roots_pem, "-TSA-CAfile", roots_pem,
                          nullptr};
    std::string text;
    int rc = run_capture(argv, text);
    size_t signer_at = text.find("Signer's certificate:");
    if (signer_at != std::string::npos)
        out->signer = value_after(text, "Subject: ", signer_at);
    bool stamped = has(text, "Timestamp Server Signature verification: ok");
    if (stamped)
        out->stamp_time = value_after(text, "Timestamp time: ");
    if (rc < 0)
        out->problem = "osslsigncode could not be run (scripts/setup.sh installs it)";
    else if (has(text, "No signature found"))
        out->problem = "not signed";
    else if (has(text, "MISMATCH"))
        out->problem = "its bytes were changed after signing (the digest that the signature covers does not match)";
    else if (has(text, "Initialization error or unsupported input file type"))
        out->problem = "not a PE file that osslsigncode can read";
    else if (rc != 0 || value_after(text, "Signature verification: ") != "ok") {
        // OpenSSL's reason comes at the end of its error line.
        std::string why;
        size_t at = text.find("Verify error:");
        if (at != std::string::npos) {
            at += 13;
            while (at < text.size() && text[at] == ' ')
                at++;
            why = ": " + text.substr(at, text.find('\n', at) - at);
        }
        out->problem = std::string("its signature does not verify against ") + roots_pem + why;
    } else if (value_after(text, "Timestamp Server Signature verification: ") == "failed")
        out->problem = std::string("its time stamp does not verify against ") + roots_pem;
    return out->problem.empty() ? 1 : 0;
}
