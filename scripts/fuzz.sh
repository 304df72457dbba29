#!/usr/bin/env bash
# Fuzzes every reader of outside input natively under AddressSanitizer and
# UndefinedBehaviorSanitizer. FUZZ_SECONDS per target (default 10; the test
# command uses that bound, a person may run it for hours). New inputs go to
# build-native/corpus; crashes to build-native/crashes, and this exits 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${NATIVE_BUILD_DIR:-${BUILD_DIR:-$root/build}-native}
seconds=${FUZZ_SECONDS:-10}
CC=clang CXX=clang++ cmake -S "$root" -B "$native" -G Ninja >/dev/null
ninja -C "$native" >/dev/null
mkdir -p "$native/crashes"
status=0
for fuzzer in "$native"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  mkdir -p "$native/corpus/$name"
  log="$native/fuzz-$name.log"
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$native/crashes/$name-" \
       "$native/corpus/$name" "$root/tests/fuzz/seeds/$name" >"$log" 2>&1; then
    runs=$(grep -a -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $name: $runs inputs, no crash"
  else
    echo "fuzz $name: FAILED (see $log and $native/crashes)"
    tail -n 30 "$log"
    status=1
  fi
done
exit $status
