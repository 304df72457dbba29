#!/usr/bin/env bash
# Runs the benchmarks of bench/ and prints one table: the setup under Wine
# against native baselines on the same files, medians of several runs.
#   BUILD_DIR   build tree whose test build and Wine prefix are used (default build/)
#   BENCH_FULL=1  the full sizes (1 GiB part, 4 x 256 MiB update, 1 GiB hash)
#   BENCH_RUNS=N  runs per figure (default 3); BENCH_ONLY=install,memory,...
# Extra arguments go to bench/run.py (e.g. --full, --profile, --only hash).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
# The native baseline needs curl with the test CA, sha256sum and bsdtar.
bash "$root/scripts/setup.sh" curl libarchive-tools coreutils
# Only the Windows side is needed; a configured tree keeps its settings
# (VELMORIN_TEST_ORIGIN among them).
# The delta figure makes its releases with the native release tool, as a
# publisher does (the tree beside BUILD_DIR, as scripts/build.sh makes it).
export VELMORIN_NATIVE_BUILD=${NATIVE_BUILD_DIR:-$BUILD_DIR-native}
if [ -f "$BUILD_DIR/build.ninja" ]; then
  ninja -C "$BUILD_DIR" >/dev/null
  bash "$root/scripts/bsdtar.sh" "$BUILD_DIR/bsdtar"
  if [ ! -f "$VELMORIN_NATIVE_BUILD/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$VELMORIN_NATIVE_BUILD" -G Ninja >/dev/null
  fi
  ninja -C "$VELMORIN_NATIVE_BUILD" velmorin-release >/dev/null
else
  NATIVE_BUILD_DIR=$VELMORIN_NATIVE_BUILD bash "$root/scripts/build.sh" >/dev/null
fi

. "$root/scripts/wine-env.sh"
trap wine_down EXIT
wine_up "$BUILD_DIR"

cd "$root"
# Debian's python3: another one may come first on PATH.
/usr/bin/python3 bench/run.py "$@" </dev/null
