#!/usr/bin/env bash
# Installs the Debian packages listed in packages.txt (nothing when all of
# them are already installed), then the dependencies that Debian 12 lacks,
# into a cache folder outside the checkout (install-quirc.sh, install-ceres.sh, and
# install-metis.sh for METIS with 64-bit indices).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')

missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]} == 0)); then
  "$here/install-quirc.sh"
  "$here/install-metis.sh"
  exec "$here/install-ceres.sh"
fi

echo "Installing Debian packages: ${missing[*]}"
sudo_cmd=()
if [[ "$(id -u)" != 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# On a fresh machine unattended upgrades often hold the package manager's
# locks for minutes: apt-get waits for them instead of failing at once.
lock_timeout="${KESTRIVAN_APT_LOCK_TIMEOUT:-1800}"
echo "If another apt or dpkg holds the package manager's lock, this waits for it (at most $lock_timeout s)."
apt_options=(-o "DPkg::Lock::Timeout=$lock_timeout")
"${sudo_cmd[@]}" apt-get "${apt_options[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}"
"$here/install-quirc.sh"
"$here/install-metis.sh"
"$here/install-ceres.sh"
