#!/usr/bin/env bash
# Runs only the end-to-end tests, against a build made by scripts/build.sh.
# The tests reuse the Wine prefix, X server and wineserver that scripts/test.sh
# exports (WINEPREFIX, DISPLAY); run alone, they start their own under the
# build tree and stop them at the end. Extra arguments go to pytest
# (e.g. -k portable, -x, or tests/e2e/test_delta.py to run only that file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export VELMORIN_BUILD=${VELMORIN_BUILD:-${BUILD_DIR:-$root/build}}
cd "$root"
# Test files or node ids given (tests/e2e/test_x.py[::name]) are run alone;
# otherwise the whole folder.
where=tests/e2e
for arg in "$@"; do
  case "$arg" in tests/e2e/*) where= ;; esac
done
# Debian's pytest: another python3 may come first on PATH.
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider $where "$@" </dev/null
