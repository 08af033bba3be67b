#!/usr/bin/env bash
# Builds the GUI tests with ThreadSanitizer into build-tsan/ (or
# $KESTRIVAN_TSAN_BUILD_DIR) and runs the tests of the threaded interface
# flows under Xvfb: the joined project workers, the controller's project
# flows, the media import and its dialog, and the gallery.
#
# Not part of scripts/test.sh: the first build compiles every library again
# with instrumentation (about half an hour at three jobs), and the
# instrumented tests run several times slower.
#
# Usage: tsan.sh [gtest filter]  (jobs: KESTRIVAN_TSAN_JOBS, default 3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIVAN_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${KESTRIVAN_TSAN_JOBS:-3}"
filter="${1:-JoinedEventLoopWorker*:MainWindowController*:MediaImport*:PhotoGallery*:CameraCatalogCompletion*}"

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_COMPILERCHECK=content

if [[ ! -f "$build_dir/build.ninja" ]]; then
  # CUDA stays out: nvcc's host pass would not take the sanitizer flags.
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRIVAN_BUILD_BENCH=OFF -DKESTRIVAN_ENABLE_CUDA=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
fi
cmake --build "$build_dir" --parallel "$jobs" --target kestrivan_gui_tests

# Qt itself is not instrumented: its own locking is invisible to the
# sanitizer, so reports from inside Qt's internals are suppressed. Reports
# that name this project's code stay.
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=xcb
export LIBGL_ALWAYS_SOFTWARE=1
xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" \
  "$build_dir/tests/kestrivan_gui_tests" --gtest_filter="$filter"
