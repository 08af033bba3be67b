#!/usr/bin/env bash
# Installs what is missing, builds and starts Kestrivan 3DGS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIVAN_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"

app="$build_dir/source/gui/kestrivan"
# Without a GPU the only Vulkan device is Mesa's CPU driver, which the
# program refuses unless told otherwise.
if [[ -z "${KESTRIVAN_VK_ALLOW_SOFTWARE:-}" ]] && ! compgen -G "/dev/dri/renderD*" >/dev/null \
  && ! compgen -G "/dev/nvidia[0-9]*" >/dev/null; then
  export KESTRIVAN_VK_ALLOW_SOFTWARE=1
fi
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$app" "$@"
fi
echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): starting Kestrivan under Xvfb."
echo "Close it with Ctrl+C; its start-up is written to the global log."
exec xvfb-run -a -s "-screen 0 1600x1200x24" "$app" "$@"
