#!/usr/bin/env bash
# Provides METIS 5.1.0 with 64-bit indices (idx_t of 64 bits, real_t of 32)
# as a static library in a prefix outside the checkout:
#   ${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}/metis64
# with include/metis.h and lib/libmetis.a. Debian 12's libmetis-dev has a
# 32-bit idx_t, and its shared libmetis.so.5 is loaded by CHOLMOD (through
# Ceres) into the same programs, so every global symbol of this archive is
# renamed with a prefix of its own, and metis.h maps the API names onto them.
#
# Built from Debian 12's own source package (metis 5.1.0.dfsg-7, Debian's
# patches applied) fetched from deb.debian.org through a private apt
# configuration: its own sources list, state, lists and cache folders, so the
# system's apt sources, preferences and package database stay untouched.
# Only the index width, the library type and the symbol names differ from
# Debian's build.
#
# Idempotent: the prefix records a key of this recipe, and the library is
# built again only when the key differs (the recipe changed) or the prefix is
# incomplete. Needs no root.
set -euo pipefail
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-apt.sh"

deps_root="${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}"
prefix="$deps_root/metis64"
metis_version="5.1.0.dfsg-7"
# The key covers this whole script: any change to the recipe rebuilds.
recipe_key="$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"

installed() {
  [[ -f "$prefix/include/metis.h" && -f "$prefix/lib/libmetis.a" && -f "$prefix/recipe.key" ]] &&
    [[ "$(cat "$prefix/recipe.key")" == "$recipe_key" ]]
}
if installed; then
  exit 0
fi

# One installer at a time per prefix (parallel set-ups share the cache).
mkdir -p "$deps_root"
exec 9>"$deps_root/.metis64.lock"
flock 9
if installed; then
  exit 0
fi

mirror="${KESTRIVAN_METIS_MIRROR:-$(system_debian_mirror)}"
work="$deps_root/.metis64-build"
rm -rf "$work" "$prefix.tmp"
mkdir -p "$work/source"
# Only what this script asks for: bookworm's main component, sources only.
private_apt_prepare "$work" "deb-src $mirror bookworm main"

echo "Building METIS $metis_version with 64-bit indices into $prefix"
apt-get "${apt_private[@]}" update -qq
# apt verifies the downloaded files against the signed source index.
(cd "$work/source" && apt-get "${apt_private[@]}" source --download-only "metis=$metis_version")
dsc="$(find "$work/source" -maxdepth 1 -name "metis_${metis_version}.dsc" -print -quit)"
if [[ -z "$dsc" ]]; then
  echo "install-metis: the source package metis $metis_version could not be fetched" >&2
  exit 1
fi
tree="$work/source/tree"
# The checksums are checked against the .dsc; without debian-keyring,
# dpkg-source only warns that it cannot check the .dsc's own signature.
dpkg-source -x "$dsc" "$tree" >/dev/null

# 64-bit indices; reals stay 32-bit (nothing here passes real arrays).
sed -i -E 's/^#define IDXTYPEWIDTH[[:space:]]+32$/#define IDXTYPEWIDTH 64/' "$tree/include/metis.h"
grep -q '^#define IDXTYPEWIDTH 64$' "$tree/include/metis.h" || {
  echo "install-metis: could not set IDXTYPEWIDTH 64 in metis.h" >&2
  exit 1
}
grep -q '^#define REALTYPEWIDTH 32$' "$tree/include/metis.h" || {
  echo "install-metis: metis.h does not declare REALTYPEWIDTH 32" >&2
  exit 1
}
# METIS's CMake always builds a shared library; this build wants the archive.
sed -i -E 's/^set\(METIS_LIBRARY_TYPE SHARED\)$/set(METIS_LIBRARY_TYPE STATIC)/' "$tree/CMakeLists.txt"
grep -q '^set(METIS_LIBRARY_TYPE STATIC)$' "$tree/CMakeLists.txt" || {
  echo "install-metis: could not select the static library in METIS's CMakeLists.txt" >&2
  exit 1
}

jobs="${KESTRIVAN_METIS_JOBS:-3}"
cmake -S "$tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DGKLIB_PATH="$tree/GKlib" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_FLAGS="-fPIC" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
cmake --build "$work/build" --target metis -j "$jobs" >"$work/build.log" 2>&1 || {
  tail -n 50 "$work/build.log" >&2
  exit 1
}
library="$(find "$work/build" -name libmetis.a -print -quit)"
if [[ -z "$library" ]]; then
  echo "install-metis: the build produced no libmetis.a" >&2
  exit 1
fi

# Every global symbol that the archive defines (METIS's API, its internals
# and GKlib) gets a prefix of its own. Programs that link this archive also
# load Debian's 32-bit libmetis.so.5 (through CHOLMOD), often named earlier
# on the link line: with the same names, the linker would bind our calls to
# the 32-bit library, or the shared library's internal calls to our 64-bit
# code. References to libc and libm keep their names.
symbol_prefix="kestrivan_metis64_"
nm --defined-only --extern-only --format=posix "$library" |
  awk 'NF >= 2 && $1 !~ /:$/ && $2 ~ /^[A-Z]$/ { print $1 }' | sort -u >"$work/symbols"
if ! grep -qx 'METIS_PartGraphKway' "$work/symbols"; then
  echo "install-metis: libmetis.a does not define METIS_PartGraphKway" >&2
  exit 1
fi
awk -v p="$symbol_prefix" '{ print $1 " " p $1 }' "$work/symbols" >"$work/renames"
objcopy --redefine-syms="$work/renames" "$library" "$work/libmetis.a"
if nm --defined-only --extern-only --format=posix "$work/libmetis.a" |
   awk -v p="$symbol_prefix" 'NF >= 2 && $1 !~ /:$/ && $2 ~ /^[A-Z]$/ && index($1, p) != 1' | grep -q .; then
  echo "install-metis: a global symbol of libmetis.a kept its name" >&2
  exit 1
fi

mkdir -p "$prefix.tmp/include" "$prefix.tmp/lib"
cp "$tree/include/metis.h" "$prefix.tmp/include/metis_upstream.h"
# metis.h maps the public names onto the prefixed ones, then declares them.
{
  echo "/* METIS $metis_version with 64-bit indices; its symbols carry the prefix"
  echo "   $symbol_prefix (scripts/install-metis.sh). */"
  echo "#ifndef KESTRIVAN_METIS64_H"
  echo "#define KESTRIVAN_METIS64_H"
  grep '^METIS_' "$work/symbols" | awk -v p="$symbol_prefix" '{ print "#define " $1 " " p $1 }'
  echo '#include "metis_upstream.h"'
  echo "#endif"
} >"$prefix.tmp/include/metis.h"
cp "$work/libmetis.a" "$prefix.tmp/lib/libmetis.a"
echo "$recipe_key" >"$prefix.tmp/recipe.key"

# Publish at once, so an interrupted run never leaves a half prefix.
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
rm -rf "$work"
echo "METIS $metis_version (idx_t 64-bit, static) installed in $prefix"
