#!/usr/bin/env bash
# Installs what is missing, builds the application (nothing else) and starts
# Kestrivan 3DGS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIVAN_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" kestrivan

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
# Xvfb and the program run in sessions of their own, so Ctrl+C in the terminal
# reaches only this script: it asks the program to quit, waits for it, and
# only then stops the X server the program draws on.
display_file="$(mktemp)"
xvfb_pid=""
app_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -f "$display_file"
}
trap cleanup EXIT
# Xvfb picks a free display number itself and writes it to descriptor 3.
setsid Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$display_file" &
xvfb_pid=$!
for _ in $(seq 600); do
  [[ -s "$display_file" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb failed to start." >&2; exit 1; }
  sleep 0.1
done
display_number="$(tr -dc '0-9' <"$display_file")"
[[ -n "$display_number" ]] || { echo "Xvfb did not report its display within 60 s." >&2; exit 1; }
export DISPLAY=":$display_number"

forward() {
  [[ -n "$app_pid" ]] && kill "-$1" "$app_pid" 2>/dev/null || true
}
trap 'forward INT' INT
trap 'forward TERM' TERM
setsid "$app" "$@" &
app_pid=$!
# A trapped signal interrupts wait; wait again until the program has ended,
# then once more for its exit status (bash keeps it).
while kill -0 "$app_pid" 2>/dev/null; do
  wait "$app_pid" || true
done
status=0
wait "$app_pid" || status=$?
exit "$status"
