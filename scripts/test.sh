#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then runs the Windows-side
# tests (ctest under Wine) and the end-to-end tests (pytest driving the real exe
# under Wine). Extra arguments go to pytest (e.g. -k play).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"

. "$root/scripts/wine-env.sh"
trap wine_down EXIT
wine_up "$BUILD_DIR"

status=0
echo "== Fuzzing the input readers natively (${FUZZ_SECONDS:-10} s each)"
bash "$root/scripts/fuzz.sh" || status=1
echo "== The shape of the source tree (layered rooms, one place where a run ends)"
python3 "$root/scripts/house.py" || status=1
echo "== Reproducible build: the product exe built again in another folder, compared byte for byte"
bash "$root/scripts/reproducible.sh" || status=1
echo "== Windows-side tests (ctest under Wine)"
# The Windows-side tests of unpacking inject tar's failures: the prefix's
# tar.exe is the scripted one of tests/tools while they run. The end-to-end
# tests put the real tar (bsdtar) back.
cp "$BUILD_DIR/tools/scripted_tar.exe" "$WINEPREFIX/drive_c/windows/system32/tar.exe"
(cd "$BUILD_DIR" && ctest --output-on-failure </dev/null) || status=1
echo "== End-to-end tests (pytest)"
export VELMORIN_BUILD="$BUILD_DIR"
export VELMORIN_NATIVE_BUILD="${NATIVE_BUILD_DIR:-${BUILD_DIR:-$root/build}-native}"
(cd "$root" && /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e "$@" </dev/null) || status=1
exit $status
