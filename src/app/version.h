// The setup's own version: in its version resource (res/setup.rc), in the
// first line each run writes to the support log, and in the release tool's
// --version (cmake/native.cmake reads it from this file).
#pragma once
#define VELMORIN_FILE_VERSION "1.0.0"
#define VELMORIN_FILE_VERSION_NUMBERS 1, 0, 0, 0
