#!/usr/bin/env bash
# Builds OUT_DIR/bsdtar.exe: bsdtar from Debian's libarchive source package (the
# program Windows ships as C:\Windows\System32\tar.exe), cross-built for Windows
# x86-64 and linked statically, so that Wine runs the real tar.
# Usage: bash scripts/bsdtar.sh OUT_DIR
# Cached: when OUT_DIR holds a bsdtar.exe built from the same source version by
# the same script, nothing is done and the network is not touched. Remove
# OUT_DIR/apt to look for a newer Debian upload.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash scripts/bsdtar.sh OUT_DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
scratch=$out/scratch
. "$(dirname "$0")/debian-source.sh"
# A change to this script (its flags, say) is a new build, as a new upload is.
recipe=$(sha256sum "$0" | cut -c1-16)

# The lists are read once per OUT_DIR; remove OUT_DIR/apt to read them again.
debian_source_lists bsdtar "$out"
version=$(debian_source_version libarchive) || true
[ -n "$version" ] || { echo "bsdtar: no libarchive source package in $out/apt/sources.list.d/" >&2; exit 1; }
want="libarchive $version $recipe"
if [ -f "$out/bsdtar.exe" ] && [ "$(cat "$out/bsdtar.stamp" 2>/dev/null)" = "$want" ]; then
  echo "bsdtar: $out/bsdtar.exe is up to date (libarchive $version)"
  exit 0
fi

# dpkg-source unpacks the source and applies Debian's patches (the security
# fixes among them); the cross compiler and zlib come with the build's own
# packages. setup.sh installs whatever of them is missing.
bash "$(dirname "$0")/setup.sh" dpkg-dev

debian_source_unpack bsdtar libarchive "$version" "$scratch"

echo "bsdtar: configuring for x86_64-w64-mingw32"
cd src
# Only bsdtar with what zip archives need: zlib (Debian's libz-mingw-w64-dev)
# and Windows' own CNG for encrypted entries. Every other library is switched
# off, so what the build finds cannot depend on the machine.
# Maintainer mode off: Debian's patches touch configure.ac and Makefile.am, and
# make would otherwise want automake to regenerate the shipped files.
./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
  CFLAGS=-O2 LDFLAGS=-static \
  --enable-static --disable-shared --enable-bsdtar=static --disable-bsdcpio --disable-bsdcat \
  --disable-maintainer-mode --disable-dependency-tracking \
  --disable-acl --disable-xattr --disable-posix-regex-lib \
  --with-zlib --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
  --without-lzma --without-lzo2 --without-openssl --without-nettle --without-mbedtls \
  --without-xml2 --without-expat >../configure.log 2>&1 || { tail -n 30 ../configure.log >&2; exit 1; }

echo "bsdtar: building bsdtar.exe"
# libtool keeps a plain -static to itself; -all-static reaches the linker, so
# that zlib, libgcc and winpthread go into the exe rather than beside it.
make -j"$(nproc)" bsdtar.exe LDFLAGS=-all-static >../make.log 2>&1 || { tail -n 30 ../make.log >&2; exit 1; }
x86_64-w64-mingw32-strip -o "$out/bsdtar.exe.new" bsdtar.exe

# Only Windows' own DLLs: the tests put this exe into system32 alone.
dlls=$(x86_64-w64-mingw32-objdump -p "$out/bsdtar.exe.new" | grep 'DLL Name')
if grep -qiE 'DLL Name: (lib|zlib)' <<<"$dlls"; then
  echo "bsdtar: bsdtar.exe needs DLLs that Windows does not have:" $dlls >&2
  exit 1
fi
mv "$out/bsdtar.exe.new" "$out/bsdtar.exe"
echo "$want" >"$out/bsdtar.stamp"
cd "$out"
rm -rf "$scratch"
echo "bsdtar: built $out/bsdtar.exe (libarchive $version)"
