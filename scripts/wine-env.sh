# Sourced by the scripts that run Windows programs: a private Wine prefix under
# the build tree, one wineserver kept alive for the whole run, and a private X
# server (every run of the setup creates a window, even a hidden one).
# wine_up starts them; wine_down (set as an EXIT trap) ends both, so that CI is
# not kept waiting by a daemon that holds its output open.

wine_up() {
  local build=$1
  export WINEPREFIX="$build/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  if [ -z "${VELMORIN_KEEP_DISPLAY:-}" ]; then
    local dfile
    dfile=$(mktemp)
    setsid Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp 9>"$dfile" </dev/null >/dev/null 2>&1 &
    WINE_XVFB_PID=$!
    local i
    for i in $(seq 100); do [ -s "$dfile" ] && break; sleep 0.1; done
    export DISPLAY=":$(head -n1 "$dfile")"
    rm -f "$dfile"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating the test prefix in $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # A spare drive letter mapped to an empty folder, for tests of drive roots.
  mkdir -p "$build/test-drive"
  ln -sfn "$build/test-drive" "$WINEPREFIX/dosdevices/q:"
  export VELMORIN_TEST_DRIVE="Q:"
  # End whatever server this prefix still has (wineboot's short-lived one, or
  # a persistent one left by an interrupted run: "wineserver -w" would wait
  # for that one forever), then start the persistent one, in the foreground
  # of its own session so that it holds none of our output open.
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  setsid wineserver -f -p </dev/null >/dev/null 2>&1 &
  sleep 1
  # The first Windows program of a session starts Wine's services
  # (services.exe, winedevice.exe), which live as long as the server and
  # inherit that program's standard handles. Start them here, on /dev/null:
  # started by a test, they would hold ctest's output pipe open and ctest
  # would wait for it forever.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_down() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
  if [ -n "${WINE_XVFB_PID:-}" ]; then
    kill "$WINE_XVFB_PID" >/dev/null 2>&1 || true
  fi
}
