#!/usr/bin/env bash
# scripts/setup.sh as a user who is not root runs it on a machine that lacks
# every package: through sudo, which keeps nothing of the caller's
# environment but what it is told to (as sudo's env_reset does), apt-get must
# still be told to ask no questions. Fake id, dpkg-query, sudo and apt-get
# stand in for the system's, so nothing is installed.
#   setup_test.sh SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
fakes=$1/fakes
rm -rf "$1"
mkdir -p "$fakes"

fake() {
  printf '#!/bin/sh\n%s\n' "$2" >"$fakes/$1"
  chmod +x "$fakes/$1"
}
fake id 'echo 1000'
fake dpkg-query 'exit 1'
fake sudo 'exec env -i PATH="$PATH" "$@"'
fake apt-get "echo \"\$1 DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-}\" >>'$1/apt-get.log'"

PATH="$fakes:$PATH" DEBIAN_FRONTEND=noninteractive "$source_dir/scripts/setup.sh" >/dev/null
grep -qx 'install DEBIAN_FRONTEND=noninteractive' "$1/apt-get.log" || {
  echo "apt-get install ran without DEBIAN_FRONTEND=noninteractive:" >&2
  cat "$1/apt-get.log" >&2
  exit 1
}
