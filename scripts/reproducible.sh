#!/usr/bin/env bash
# Builds the product exe a second time, from a copy of the sources in another
# folder (another name, another depth) into another build folder, and fails
# when its bytes differ from the exe of BUILD_DIR (default build/, built by
# scripts/build.sh). A release can only be checked against its source when
# neither the folders nor the time of a build reach the exe.
# Only the product target is built the second time, without the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
exe="$build/VelmorinBuilder-Setup.exe"
[ -f "$exe" ] || { echo "reproducible: $exe is missing; run scripts/build.sh first" >&2; exit 1; }

# The settings that reach the product exe, as the first tree has them.
cached() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
origin=$(cached VELMORIN_ORIGIN)
keys=$(cached VELMORIN_LIST_KEYS)
type=$(cached CMAKE_BUILD_TYPE)

again=$(mktemp -d /tmp/velmorin-again.XXXXXX)
trap 'rm -rf -- "$again"' EXIT
src="$again/elsewhere/a-copy-of-the-sources"
obj="$again/out"
mkdir -p "$src"
# The files of the checkout as they are (committed or not), without build
# trees or anything else git ignores.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$root/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./artifacts -cf - . | tar -C "$src" -xf -
fi
cmake -S "$src" -B "$obj" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE="$type" -DVELMORIN_ORIGIN="$origin" -DVELMORIN_LIST_KEYS="$keys" -DVELMORIN_TESTS=OFF >/dev/null
ninja -C "$obj" VelmorinBuilder-Setup >/dev/null
if ! cmp -s "$exe" "$obj/VelmorinBuilder-Setup.exe"; then
  echo "reproducible: NO: $exe and the same exe built in $obj differ:" >&2
  cmp -l "$exe" "$obj/VelmorinBuilder-Setup.exe" 2>&1 | head -n 10 | sed 's/^/  /' >&2 || true
  exit 1
fi
echo "reproducible: built again from $src in $obj, $(stat -c %s "$exe") bytes, the same as $exe" \
  "(sha256 $(sha256sum "$exe" | cut -d' ' -f1)), in ${SECONDS} s"
