#!/usr/bin/env bash
# Provides Ceres Solver 2.1.0 built from Debian 12's own source package
# (ceres-solver 2.1.0+really2.1.0+dfsg-1) with our Schur eliminator
# (ceres/internal/ceres/ of this checkout) in place of Ceres's own, in a
# prefix outside the checkout:
#   ${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}/ceres-<key>
# The key hashes the source version, the build options and our three files,
# so the prefix is rebuilt only when one of them changes, and checkouts with
# different eliminators never share a prefix.
#
# Debian's libceres-dev cannot serve: the eliminator is compiled into Ceres
# (22 template instances chosen by block sizes) and Debian installs neither
# Ceres's internal headers nor its internal symbols.
#
# The source package comes from the mirror the system's apt is configured
# with (deb.debian.org when none is found), through a private apt
# configuration: its own sources list, state, lists and cache folders, so the
# system's apt sources, preferences and package database stay untouched.
# apt checks the downloaded files against the signed index of the suite.
#
# The prefix holds the static library and CMake package (lib/), the public
# headers (include/), Ceres's internal headers for the eliminator's tests
# (internal-include/ceres/), the BAL problem the source ships
# (share/kestrivan/problem-16-22106-pre.txt) and the key (KEY).
#
# Usage: install-ceres.sh            build when needed, print nothing else
#        install-ceres.sh --prefix   print the prefix for this checkout only
# Environment: KESTRIVAN_CERES_JOBS (parallel compile jobs, default nproc).
# Needs no root; build dependencies come from packages.txt.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/private-apt.sh"
repo="$(cd "$here/.." && pwd)"
deps_root="${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}"
source_version="2.1.0+really2.1.0+dfsg-1"
eliminator_dir="$repo/ceres/internal/ceres"
eliminator_files=(schur_eliminator.h schur_eliminator_impl.h schur_eliminator.cc)

# A lean static build: no tests, examples, benchmarks or documentation. CUDA
# stays off, or Ceres would link the CUDA toolkit it finds on build machines.
build_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_TESTING=OFF
  -DBUILD_EXAMPLES=OFF
  -DBUILD_BENCHMARKS=OFF
  -DBUILD_DOCUMENTATION=OFF
  -DCUDA=OFF
  -DSUITESPARSE=ON
  -DLAPACK=ON
  -DEIGENSPARSE=ON
  -DSCHUR_SPECIALIZATIONS=ON
  -DCERES_THREADING_MODEL=CXX_THREADS
)

present=0
for f in "${eliminator_files[@]}"; do
  [[ -f "$eliminator_dir/$f" ]] && present=$((present + 1))
done
if ((present != 0 && present != ${#eliminator_files[@]})); then
  echo "install-ceres: $eliminator_dir must hold all of ${eliminator_files[*]}" >&2
  exit 1
fi

key="$(
  {
    echo "ceres-solver $source_version"
    printf '%s\n' "${build_options[@]}"
    for f in "${eliminator_files[@]}"; do
      if [[ -f "$eliminator_dir/$f" ]]; then
        echo "$f $(sha256sum <"$eliminator_dir/$f" | cut -d' ' -f1)"
      fi
    done
  } | sha256sum | cut -c1-16
)"
prefix="$deps_root/ceres-$key"
if [[ "${1:-}" == "--prefix" ]]; then
  echo "$prefix"
  exit 0
fi
if [[ -n "${1:-}" ]]; then
  echo "install-ceres: unknown argument '$1' (only --prefix)" >&2
  exit 2
fi

ready() {
  [[ -f "$prefix/KEY" && -f "$prefix/lib/libceres.a" && -f "$prefix/lib/cmake/Ceres/CeresConfig.cmake" ]]
}
if ready; then
  exit 0
fi

# One installer at a time (parallel set-ups share the cache and the work folder).
mkdir -p "$deps_root"
exec 9>"$deps_root/.ceres.lock"
flock 9
if ready; then
  exit 0
fi

mirror="$(system_debian_mirror)"
work="$deps_root/.ceres-work"
rm -rf "$work" "$prefix.tmp"
mkdir -p "$work/download"
private_apt_prepare "$work" "deb-src $mirror bookworm main"

started=$SECONDS
echo "Building Ceres Solver $source_version with our Schur eliminator into $prefix (once per key)"
apt-get "${apt_private[@]}" update -qq
(cd "$work/download" && apt-get "${apt_private[@]}" source --download-only "ceres-solver=$source_version")
dsc="$(find "$work/download" -name 'ceres-solver_*.dsc' -print -quit)"
if [[ -z "$dsc" ]]; then
  echo "install-ceres: the source package ceres-solver $source_version could not be fetched from $mirror" >&2
  exit 1
fi
# The files were checked by apt against the suite's signed index; the .dsc's
# own signature needs a keyring this machine may not have.
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null

if ((present != 0)); then
  for f in "${eliminator_files[@]}"; do
    cp "$eliminator_dir/$f" "$work/src/internal/ceres/$f"
  done
  echo "Schur eliminator: ours (${eliminator_files[*]})"
else
  echo "Schur eliminator: Ceres's own (this checkout has no ceres/internal/ceres/)"
fi

launcher=()
if command -v ccache >/dev/null; then
  # Rebuilds after an eliminator change recompile only what includes it.
  export CCACHE_BASEDIR="$work"
  export CCACHE_NOHASHDIR=true
  export CCACHE_COMPILERCHECK=content
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
jobs="${KESTRIVAN_CERES_JOBS:-$(nproc)}"
cmake -S "$work/src" -B "$work/build" -G Ninja "${build_options[@]}" "${launcher[@]}" \
  "-DCMAKE_INSTALL_PREFIX=$prefix.tmp" >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" --parallel "$jobs"
cmake --install "$work/build" >/dev/null

mkdir -p "$prefix.tmp/internal-include/ceres" "$prefix.tmp/share/kestrivan"
cp "$work/src/internal/ceres/"*.h "$prefix.tmp/internal-include/ceres/"
cp "$work/src/data/problem-16-22106-pre.txt" "$prefix.tmp/share/kestrivan/"
echo "$key" >"$prefix.tmp/KEY"

# Publish at once, so an interrupted run never leaves a half prefix.
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
rm -rf "$work"
echo "Ceres Solver installed in $prefix ($((SECONDS - started)) s)"
