#!/usr/bin/env bash
# Provides quirc 1.2 (the QR payload decoder) in a prefix outside the checkout:
#   ${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}/quirc
# with include/quirc.h and lib/libquirc.a. Debian 12 has no quirc package and
# its OpenCV was built without it; Debian's development suite carries 1.2.
#
# The packages come from deb.debian.org (sid, main) through a private apt
# configuration: its own sources list, state, lists and cache folders, so the
# system's apt sources, preferences and package database stay untouched and
# nothing from sid is installed into the system. The binary packages are only
# unpacked (dpkg-deb -x); the static library needs nothing but libc. When the
# binary download fails, the source package is fetched the same way and its
# four C files are compiled here.
#
# Idempotent: does nothing when the prefix already holds the header and the
# library. Needs no root.
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-apt.sh"

deps_root="${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}"
prefix="$deps_root/quirc"
if [[ -f "$prefix/include/quirc.h" && -f "$prefix/lib/libquirc.a" ]]; then
  exit 0
fi

# One installer at a time per prefix (parallel set-ups share the cache).
mkdir -p "$deps_root"
exec 9>"$deps_root/.quirc.lock"
flock 9
if [[ -f "$prefix/include/quirc.h" && -f "$prefix/lib/libquirc.a" ]]; then
  exit 0
fi

mirror="${KESTRIVAN_QUIRC_MIRROR:-$(system_debian_mirror)}"
work="$deps_root/.quirc-apt"
rm -rf "$work" "$prefix.tmp"
mkdir -p "$work/download" "$work/root"
# Only what this script asks for: sid's main component, binaries and sources.
private_apt_prepare "$work" "deb $mirror sid main" "deb-src $mirror sid main"

echo "Fetching quirc 1.2 from Debian sid into $prefix"
apt-get "${apt_private[@]}" update -qq

stage="$work/root"
installed_from=""
if (cd "$work/download" && apt-get "${apt_private[@]}" download libquirc-dev libquirc1); then
  for deb in "$work"/download/*.deb; do
    dpkg-deb -x "$deb" "$stage"
  done
  header="$(find "$stage" -name quirc.h -print -quit)"
  library="$(find "$stage" -name libquirc.a -print -quit)"
  if [[ -n "$header" && -n "$library" ]]; then
    mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
    cp "$header" "$prefix.tmp/include/quirc.h"
    cp "$library" "$prefix.tmp/lib/libquirc.a"
    installed_from="binary packages"
  fi
fi

if [[ -z "$installed_from" ]]; then
  echo "Binary packages unavailable; building quirc from its source package"
  rm -rf "$prefix.tmp" "$work/source"
  mkdir -p "$work/source"
  # apt-get source may fail on one file of the source package yet fetch the
  # upstream archive, which is all that is needed.
  (cd "$work/source" && apt-get "${apt_private[@]}" source --download-only quirc) || true
  archive="$(find "$work/source" -name 'quirc_*.orig.tar.*' -print -quit)"
  if [[ -z "$archive" ]]; then
    echo "install-quirc: neither the binary nor the source packages of quirc could be fetched" >&2
    exit 1
  fi
  mkdir -p "$work/source/tree"
  tar -xf "$archive" -C "$work/source/tree" --strip-components=1
  src="$work/source/tree/lib"
  mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib" "$work/source/obj"
  for c in decode identify quirc version_db; do
    cc -O3 -fPIC -I"$src" -c "$src/$c.c" -o "$work/source/obj/$c.o"
  done
  ar rcs "$prefix.tmp/lib/libquirc.a" "$work/source/obj"/*.o
  cp "$src/quirc.h" "$prefix.tmp/include/quirc.h"
  installed_from="source package"
fi

# Publish at once, so an interrupted run never leaves a half prefix.
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
rm -rf "$work"
echo "quirc installed in $prefix (from the $installed_from)"
