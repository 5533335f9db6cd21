#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing:
#   scripts/setup.sh demo    what building and running the library and tools needs
#   scripts/setup.sh [test]  that, and what the tests add
# A service that an install starts or enables (Prometheus's, on a machine
# that runs systemd) is stopped and disabled again: the tests start their own.
# Run by a user who is not root, it installs through sudo; where there is no
# sudo, it names the missing packages and the command for root, and exits 3.
set -euo pipefail
cd "$(dirname "$0")/.."

set_name=${1:-test}
case $set_name in
  demo) sections='demo' ;;
  test) sections='demo test' ;;
  *)
    echo "usage: scripts/setup.sh [demo|test]" >&2
    exit 2
    ;;
esac

# The lines of the sections named, without comments and blank lines.
mapfile -t wanted < <(awk -v sections=" $sections " '
  /^\s*(#|$)/ { next }
  /^\[.*\]$/ { section = substr($0, 2, length($0) - 2); next }
  index(sections, " " section " ") { print $1 }' scripts/packages.txt)
missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "scripts/setup.sh: these packages are missing: ${missing[*]}" >&2
    echo "scripts/setup.sh: there is no sudo here; as root, run:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 3
  fi
  sudo=(sudo)
fi

# The services that systemd runs or starts at boot, one a line; none where
# systemd does not run (a container or a chroot, where systemctl can read
# unit files but not reach systemd, and nothing starts a service anyway).
services() {
  command -v systemctl >/dev/null || return 0
  # "offline" (and a failing status) where systemd is not the running init.
  [ "$(systemctl is-system-running 2>/dev/null || true)" != offline ] || return 0
  {
    systemctl list-units --type=service --state=running --no-legend --plain 2>/dev/null || true
    systemctl list-unit-files --type=service --state=enabled --no-legend 2>/dev/null || true
  } | awk '{print $1}' | sort -u
}
services_before=$(services)

echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
# Through env, since sudo drops the variable from the environment it was given.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

for service in $(comm -13 <(echo "$services_before") <(services)); do
  echo "Stopping and disabling $service, which the install started: the tests start their own"
  "${sudo[@]}" systemctl disable --now "$service"
done
