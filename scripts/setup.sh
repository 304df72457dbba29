#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages, and the
# packages named as arguments (the benchmarks' native baseline, say).
# Idempotent: packages that are already there are not fetched again.
set -euo pipefail
pkgs=(cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-tools googletest libz-mingw-w64-dev
      wine wine64 xvfb xauth x11-apps imagemagick python3 python3-pytest python3-cryptography openssl
      clang libclang-rt-14-dev zlib1g-dev libarchive-dev libssl-dev nginx-light osslsigncode squid "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The proxy tests start Squid themselves on a port of their own; the
  # system service Debian starts with the package would only stay running.
  if [[ " ${missing[*]} " == *" squid "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now squid >/dev/null 2>&1 || true
  fi
fi
