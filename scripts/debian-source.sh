# Sourced by the scripts that build a test program from a Debian source
# package (bsdtar.sh, winhttp.sh): a private apt state with deb-src entries
# for the mirror and suites the machine already uses, so that the machine's
# own lists and configuration stay as they are.
#
#   debian_source_lists NAME DIR   reads the source lists into DIR/apt once
#                                  (again after a cut-short read) and sets
#                                  the array aptopts for apt-get
#   debian_source_version PKG      the version apt would fetch, from the
#                                  lists alone (no network)
#   debian_source_unpack NAME PKG VERSION SCRATCH
#                                  fetches PKG's source into SCRATCH (made
#                                  anew) and unpacks it with Debian's patches
#                                  applied into SCRATCH/src; the shell is left
#                                  in SCRATCH

debian_source_lists() {
  local name=$1 apt=$2/apt
  export DEBIAN_FRONTEND=noninteractive
  # As root, apt would drop to _apt and warn that it cannot write into our
  # folders.
  aptopts=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
           -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
  # Lists cut short by a failure or an interrupt (no "updated" mark) are read
  # again.
  [ -f "$apt/updated" ] && return 0
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  # deb822 or one-line style.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt/sources.list.d/debian.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt/sources.list.d/debian.list"
  fi
  if ! grep -qs . "$apt"/sources.list.d/*; then
    echo "deb-src http://deb.debian.org/debian bookworm main" >"$apt/sources.list.d/debian.list"
  fi
  echo "$name: reading Debian's source package lists"
  apt-get "${aptopts[@]}" update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; return 1; }
  touch "$apt/updated"
}

debian_source_version() {
  apt-get "${aptopts[@]}" source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p"
}

debian_source_unpack() {
  local name=$1 pkg=$2 version=$3 scratch=$4
  echo "$name: fetching $pkg $version"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cd "$scratch"
  apt-get "${aptopts[@]}" source --download-only "$pkg=$version" >fetch.log 2>&1 || { cat fetch.log >&2; return 1; }
  # Debian's patches: the security fixes among them.
  dpkg-source -x "${pkg}_$version.dsc" src >unpack.log 2>&1 || { cat unpack.log >&2; return 1; }
}
