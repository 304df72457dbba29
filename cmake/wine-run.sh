#!/bin/sh
# Runs a Windows program under Wine in the test prefix. scripts/test.sh makes
# the prefix and keeps a wineserver alive; this only points Wine at it.
: "${WINEPREFIX:?WINEPREFIX must name the test prefix (scripts/test.sh sets it)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
