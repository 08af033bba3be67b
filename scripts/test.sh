#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIVAN_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
# No machine-specific instruction sets: they break prebuilt libraries (opengv).
"$root/scripts/check-arch-flags.sh" "$root" "$build_dir"

# GUI tests need an X server with OpenGL (Mesa llvmpipe); one Xvfb serves
# the whole run. Tests never touch the real home folder: they make their own.
# -noreset: by default the server resets whenever its last client leaves, and
# a test that connects during that reset fails to start.
export QT_QPA_PLATFORM=xcb
export LIBGL_ALWAYS_SOFTWARE=1
cd "$build_dir"
xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" \
  ctest --output-on-failure --parallel "$(nproc)" --timeout 600
