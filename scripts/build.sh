#!/usr/bin/env bash
# Configures and builds everything: the release tooling and the input readers
# natively, then the product exe, the test builds, the Windows-side tests and
# the test tools. BUILD_DIR picks the tree (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
# The input readers built natively: the release tooling (and, with clang, the
# fuzz targets; scripts/fuzz.sh runs them).
native=${NATIVE_BUILD_DIR:-$build-native}
CC=clang CXX=clang++ cmake -S "$root" -B "$native" -G Ninja >/dev/null
ninja -C "$native"
# The signed test build trusts two keys made here, once per tree, by the
# release tool as a publisher makes theirs: the publisher's and its successor.
keys="$build/list-keys"
mkdir -p "$keys"
for name in publisher successor; do
  if [ ! -s "$keys/$name.pin" ] || [ ! -s "$keys/$name.pem" ]; then
    rm -f "$keys/$name.pem" "$keys/$name.pin"
    "$native/velmorin-release" keygen "$keys/$name.pem" | tail -n 1 >"$keys/$name.pin.tmp"
    mv "$keys/$name.pin.tmp" "$keys/$name.pin"
  fi
done
pins="$(cat "$keys/publisher.pin"),$(cat "$keys/successor.pin")"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVELMORIN_TEST_LIST_KEYS="$pins" >/dev/null
ninja -C "$build"
# The real tar for the test prefix: bsdtar, as Windows ships it, built once per
# tree from Debian's libarchive source package.
bash "$root/scripts/bsdtar.sh" "$build/bsdtar"
# Wine's WinHTTP as Windows answers a proxy's 407 to a tunnel, for the tests
# of a proxy's sign-in alone, built once per tree from Debian's wine source.
bash "$root/scripts/winhttp.sh" "$build/winhttp"
