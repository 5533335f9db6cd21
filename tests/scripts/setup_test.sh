#!/usr/bin/env bash
# scripts/setup.sh as a user who is not root runs it on a machine that lacks
# every package and runs systemd. Through sudo, which keeps nothing of the
# caller's environment but what it is told to (as sudo's env_reset does),
# apt-get must still be told to ask no questions; "demo" installs the demo's
# set alone, "test" both sets; and a service that the install started is
# stopped and disabled again, while one that ran before is left alone. Fake
# id, dpkg-query, sudo, apt-get and systemctl stand in for the system's, so
# nothing is installed or stopped.
#   setup_test.sh SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$1
fakes=$scratch/fakes
rm -rf "$scratch"
mkdir -p "$fakes"

fake() {
  printf '#!/bin/sh\n%s\n' "$2" >"$fakes/$1"
  chmod +x "$fakes/$1"
}
fake id 'echo 1000'
fake dpkg-query 'exit 1'
fake sudo 'exec env -i PATH="$PATH" "$@"'
fake apt-get "[ \"\$1\" = install ] && touch '$scratch/installed'
echo \"\$* DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}\" >>'$scratch/apt-get.log'"
# ssh ran before; the install starts Prometheus.
fake systemctl "case \$1 in
  list-units) echo 'ssh.service loaded active running'
    [ ! -e '$scratch/installed' ] || echo 'prometheus.service loaded active running' ;;
  list-unit-files) echo 'ssh.service enabled enabled'
    [ ! -e '$scratch/installed' ] || echo 'prometheus.service enabled enabled' ;;
  *) echo \"\$*\" >>'$scratch/systemctl.log' ;;
esac"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
for set_name in demo test; do
  rm -f "$scratch/installed" "$scratch/apt-get.log" "$scratch/systemctl.log"
  PATH="$fakes:$PATH" DEBIAN_FRONTEND=noninteractive "$source_dir/scripts/setup.sh" "$set_name" >/dev/null
  install=$(grep '^install ' "$scratch/apt-get.log" || true)
  [[ $install == *" DEBIAN_FRONTEND=noninteractive" ]] ||
    fail "setup.sh $set_name: apt-get install ran without DEBIAN_FRONTEND=noninteractive: $install"
  [[ " $install " == *" cmake "* && " $install " == *" libboost-dev "* ]] ||
    fail "setup.sh $set_name does not install what the build needs: $install"
  if [ "$set_name" = demo ]; then
    [[ " $install " != *" wine64 "* && " $install " != *" libgtest-dev "* && " $install " != *" libcpp-httplib-dev "* && " $install " != *" prometheus "* ]] ||
      fail "setup.sh demo installs what only the tests need: $install"
  else
    [[ " $install " == *" wine64 "* && " $install " == *" libgtest-dev "* && " $install " == *" prometheus "* ]] ||
      fail "setup.sh test does not install what the tests need: $install"
  fi
  [ "$(cat "$scratch/systemctl.log" 2>/dev/null)" = "disable --now prometheus.service" ] ||
    fail "setup.sh $set_name: systemctl was asked for: $(cat "$scratch/systemctl.log" 2>/dev/null), not to stop and disable prometheus.service alone"
done
[ "$failures" -eq 0 ]
