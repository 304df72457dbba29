#!/usr/bin/env bash
# Builds OUT_DIR/winhttp.dll: Wine's WinHTTP from Debian's wine source package
# (the Wine the tests run on), with tests/wine/winhttp-proxy-answer.patch, so
# that a proxy's 407 to a tunnel reaches the program as it does on Windows.
# The end-to-end tests of a proxy's sign-in load it in place of Wine's own for
# the setup alone (tests/e2e/proxy_server.py); every other test runs on Wine's
# own WinHTTP.
# Usage: bash scripts/winhttp.sh OUT_DIR
# Cached like bsdtar.sh: nothing is done when OUT_DIR holds a winhttp.dll
# built from the same source version, script and patch.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash scripts/winhttp.sh OUT_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
patch_file=$here/../tests/wine/winhttp-proxy-answer.patch
mkdir -p "$1"
out=$(cd "$1" && pwd)
scratch=$out/scratch
. "$here/debian-source.sh"
recipe=$(cat "$0" "$patch_file" | sha256sum | cut -c1-16)

debian_source_lists winhttp "$out"
# The source of the Wine that runs the tests, not merely the newest one.
version=$(dpkg-query -W -f='${source:Version}' wine64 2>/dev/null || true)
if [ -z "$version" ] || ! apt-get "${aptopts[@]}" source --print-uris "wine=$version" >/dev/null 2>&1; then
  version=$(debian_source_version wine) || true
fi
[ -n "$version" ] || { echo "winhttp: no wine source package in $out/apt/sources.list.d/" >&2; exit 1; }
want="wine $version $recipe"
if [ -f "$out/winhttp.dll" ] && [ "$(cat "$out/winhttp.stamp" 2>/dev/null)" = "$want" ]; then
  echo "winhttp: $out/winhttp.dll is up to date (wine $version)"
  exit 0
fi

# Wine's own tools (winebuild, widl, wrc) are built from the same source:
# flex and bison for them, autoconf for the configure script that Debian's
# repacked source leaves out.
bash "$here/setup.sh" dpkg-dev flex bison autoconf autotools-dev

debian_source_unpack winhttp wine "$version" "$scratch"

echo "winhttp: configuring"
cd src
patch -p1 <"$patch_file" >../patch.log || { cat ../patch.log >&2; exit 1; }
# What Debian's build generates before configuring, as far as the DLL needs:
# the server protocol's header, and the configure script.
ln -sf /usr/share/misc/config.sub /usr/share/misc/config.guess tools/
./debian/scripts/generate server/trace.generated make_requests
./debian/scripts/generate server/request.generated make_requests
./tools/make_requests >../generate.log
autoreconf -f >>../generate.log 2>&1 || { cat ../generate.log >&2; exit 1; }
# Files Debian generates from data this build has no use for: empty ones are
# enough for makedep to write the rules, and none of them goes into the DLL.
touch include/wine/vulkan.h include/wine/vulkan_driver.h include/wine/wgl.h include/wine/wgl_driver.h
for f in $(grep -oE '[A-Za-z0-9_]+\.nls' nls/Makefile.in | sort -u); do
  [ -e "nls/$f" ] || touch "nls/$f"
done
mkdir -p ../build
cd ../build
# configure ends by writing the rules of every module, which needs files the
# repacked source leaves out; the build then goes on with the modules this
# DLL needs alone: itself, the tools, and the import libraries it links.
../src/configure --enable-win64 --without-x --without-freetype --disable-tests >../configure.log 2>&1 || true
[ -x tools/makedep ] && [ -f Makefile ] || { tail -n 30 ../configure.log >&2; exit 1; }
modules="include nls libs/uuid tools tools/widl tools/winebuild tools/winegcc tools/wrc tools/wmc
  dlls/stdole2.tlb dlls/winhttp dlls/advapi32 dlls/crypt32 dlls/dhcpcsvc dlls/iphlpapi dlls/jsproxy dlls/kernel32
  dlls/ntdll dlls/oleaut32 dlls/secur32 dlls/ucrtbase dlls/user32 dlls/winecrt0 dlls/ws2_32"
python3 - "$modules" <<'PY'
import re, sys
text = open("Makefile").read()
found = re.search(r"^SUBDIRS = (?:.*\\\n)*.*\n", text, re.M)
if not found:
    sys.exit("winhttp: configure wrote no SUBDIRS")
open("Makefile", "w").write(text[:found.start()] + "SUBDIRS = " + " ".join(sys.argv[1].split()) + "\n" +
                            text[found.end():])
PY
tools/makedep >../makedep.log 2>&1 || { cat ../makedep.log >&2; exit 1; }

echo "winhttp: building winhttp.dll"
make -j"$(nproc)" dlls/winhttp/x86_64-windows/winhttp.dll >../make.log 2>&1 || { tail -n 30 ../make.log >&2; exit 1; }
# Wine's build marks the DLL as one of its own builtins, which Wine would load
# from its own folder instead; without the mark it is a DLL like any other,
# loaded from where the program finds it.
python3 - dlls/winhttp/x86_64-windows/winhttp.dll "$out/winhttp.dll.new" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
mark = b"Wine builtin DLL"
if data[0x40:0x40 + len(mark)] != mark:
    sys.exit("winhttp: the DLL has no builtin mark where Wine puts it")
data[0x40:0x40 + len(mark)] = bytes(len(mark))
open(sys.argv[2], "wb").write(data)
PY
mv "$out/winhttp.dll.new" "$out/winhttp.dll"
echo "$want" >"$out/winhttp.stamp"
cd "$out"
rm -rf "$scratch"
echo "winhttp: built $out/winhttp.dll (wine $version, with the proxy answer patch)"
