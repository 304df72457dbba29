// The release tooling's check of a release's exe: whether it carries a valid
// Authenticode signature with a time stamp, as a user's Windows would judge it
// before running it. Uses osslsigncode, the program the publisher signs with
// (scripts/sign-exe.sh).
#pragma once
#include <string>

struct exe_signature {
    std::string signer;     // the signing certificate's subject; empty when none was read
    std::string stamp_time; // the time stamp's time; empty without a time stamp
    std::string problem;    // why the signature is not valid; empty when it is
};

// Verifies exe against the trusted roots in roots_pem (a PEM file; the
// signer's chain and the time-stamp authority's must end in one of them).
// Returns 1 for a valid signature (out->problem empty), 0 otherwise with
// out->problem saying why. Never ends the run; writes nothing.
int check_exe_signature(const char *exe, const char *roots_pem, exe_signature *out);
