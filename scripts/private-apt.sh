# Sourced by the set-up scripts that fetch Debian packages for what Debian 12
# lacks or builds unsuitably (install-quirc.sh, install-metis.sh,
# install-ceres.sh): one private apt configuration with its own sources list,
# state, lists and cache folders, so the system's apt sources, preferences
# and package database stay untouched and nothing is installed into the
# system.

# The Debian mirror the system's apt is configured with (machines behind a
# local mirror keep using it), else deb.debian.org.
system_debian_mirror() {
  local list mirror=""
  for list in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$list" ]] || continue
    mirror="$(grep -Eo 'https?://[^ ]*/debian/?( |$)' "$list" | grep -v security | head -n1 | tr -d ' ' || true)"
    [[ -n "$mirror" ]] && break
  done
  echo "${mirror:-http://deb.debian.org/debian}"
}

# private_apt_prepare WORK SOURCES_LINE...: lays out WORK for apt and sets
# the array apt_private to the options that make apt-get use only it; the
# caller runs `apt-get "${apt_private[@]}" update` and then its download.
private_apt_prepare() {
  local work="$1"
  shift
  mkdir -p "$work/etc/preferences.d" "$work/etc/apt.conf.d" "$work/state/lists/partial" \
           "$work/cache/archives/partial"
  printf '%s\n' "$@" >"$work/etc/sources.list"
  touch "$work/state/status"
  apt_private=(
    -o "Dir::Etc::sourcelist=$work/etc/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::Etc::Preferences=$work/etc/preferences"
    -o "Dir::Etc::PreferencesParts=$work/etc/preferences.d"
    -o "Dir::Etc::Parts=$work/etc/apt.conf.d"
    -o "Dir::State=$work/state"
    -o "Dir::State::Lists=$work/state/lists"
    -o "Dir::State::status=$work/state/status"
    -o "Dir::Cache=$work/cache"
    -o "Dir::Cache::archives=$work/cache/archives"
    -o "APT::Get::List-Cleanup=0"
    -o "Debug::NoLocking=1"
    -o "Acquire::Languages=none"
  )
  # Root runs downloads as the _apt user, which cannot write into a private
  # folder under /root; these files are public, so download as root.
  if [[ "$(id -u)" == 0 ]]; then
    apt_private+=(-o "APT::Sandbox::User=root")
  fi
}
