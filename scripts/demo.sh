#!/usr/bin/env bash
# The main job: builds the setup and runs it under Wine as a user would, then
# shows what it did. See scripts/demo.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
. "$root/scripts/wine-env.sh"
trap wine_down EXIT
wine_up "$BUILD_DIR"
export VELMORIN_BUILD="$BUILD_DIR"
/usr/bin/python3 "$root/scripts/demo.py" "$@" </dev/null
