#!/usr/bin/env bash
# Fails when a CMake file of the tree or a compile command of the build asks
# for a machine-specific instruction set (the -m options arch, tune, avx, fma
# and sse4). Prebuilt libraries such as opengv are compiled for plain x86-64
# and share Eigen's template instances with our code: objects built with wider
# vectors or stricter alignment corrupt their memory at run time.
# Usage: check-arch-flags.sh [source-root] [build-dir]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
build_dir="${2:-$root/build}"
# Assembled so that this file does not match its own search.
option_prefix='-m'
pattern="${option_prefix}(arch|tune|avx|fma|sse4)"

found="$(grep -rnE --include=CMakeLists.txt --include='*.cmake' --exclude-dir=.git \
           --exclude-dir="$(basename "$build_dir")" -e "$pattern" "$root" || true)"
if [[ -f "$build_dir/compile_commands.json" ]]; then
  found+="$(grep -nE -e "$pattern" "$build_dir/compile_commands.json" || true)"
fi
if [[ -n "$found" ]]; then
  printf '%s\n' "$found" | cut -c1-300 | head -n 20 >&2
  echo "check-arch-flags: machine-specific instruction-set options found (above); they break prebuilt libraries such as opengv" >&2
  exit 1
fi
