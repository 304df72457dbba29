#!/usr/bin/env bash
# Configures and builds everything: the product exe, the test build, the
# Windows-side tests and the test tools. BUILD_DIR picks the tree (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" >/dev/null
ninja -C "$build"
# The real tar for the test prefix: bsdtar, as Windows ships it, built once per
# tree from Debian's libarchive source package.
bash "$root/scripts/bsdtar.sh" "$build/bsdtar"
# The input readers built natively: the release tooling (and, with clang, the
# fuzz targets; scripts/fuzz.sh runs them).
native=${NATIVE_BUILD_DIR:-$build-native}
CC=clang CXX=clang++ cmake -S "$root" -B "$native" -G Ninja >/dev/null
ninja -C "$native"
