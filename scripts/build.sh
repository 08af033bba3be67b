#!/usr/bin/env bash
# Configures and builds the tree into build/ (or $KESTRIVAN_BUILD_DIR).
# Usage: build.sh [target...]; with no target everything is built (every
# library, the application, the tests and the benchmarks).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIVAN_BUILD_DIR:-$root/build}"

# ccache hits across clones in different folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_COMPILERCHECK=content
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# Dependencies that Debian 12 lacks live here (scripts/install-quirc.sh).
deps_root="${KESTRIVAN_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrivan-deps}"
if [[ ! -f "$build_dir/build.ninja" ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DKESTRIVAN_DEPS_ROOT=$deps_root"
fi
jobs="$(nproc)"
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" --parallel "$jobs" "${targets[@]}"
