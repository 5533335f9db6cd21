#!/usr/bin/env bash
# Installs a build to a prefix of its own, as a user would, then moves the
# whole tree elsewhere: nothing in it may name where it was installed. Then
# builds the README's C example against it twice, once through the CMake
# package and once through pkg-config, and runs both and the installed
# boardctl against the installed boardsim, with nothing on the library path.
#   install_test.sh BUILD_DIR SCRATCH_DIR C_COMPILER
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
scratch=$2
cc=$3
unset LD_LIBRARY_PATH

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved

cmake -S "$source_dir/tests/install/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$source_dir/examples/read_supply.c" >/dev/null
cmake --build "$scratch/consumer"

pc_file=$(find "$prefix" -name boardlink.pc)
export PKG_CONFIG_PATH=${pc_file%/boardlink.pc}
libdir=$(pkg-config --variable=libdir boardlink)
# shellcheck disable=SC2046 # the flags are words
"$cc" -o "$scratch/read_supply_pkgconfig" "$source_dir/examples/read_supply.c" \
  $(pkg-config --cflags --libs boardlink) -Wl,-rpath,"$libdir"

source "$source_dir/scripts/boardsim.bash"
trap 'stop_boardsim' EXIT
start_boardsim "$prefix/bin/boardsim" --boards 1
board=${boardsim_boards%% *}

failures=0
expect() {
  local what=$1 expected=$2
  shift 2
  local output status=0
  output=$("$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ "$output" != "$expected" ]; then
    printf '%s: exit status %d, printed:\n%s\nwanted:\n%s\n' "$what" "$status" "$output" "$expected" >&2
    failures=$((failures + 1))
  fi
}
expect "the example built with find_package" "VCC 3.301 V, board address 192.168.1.10" \
  "$scratch/consumer/read_supply" "${board%:*}" "${board##*:}"
expect "the example built with pkg-config" "VCC 3.301 V, board address 192.168.1.10" \
  "$scratch/read_supply_pkgconfig" "${board%:*}" "${board##*:}"
expect "the installed boardctl" "0x014a (330)" "$prefix/bin/boardctl" --board "$board" reg read 53
stop_boardsim
[ "$failures" -eq 0 ] && echo "the install in $prefix works from where it was moved to"
exit "$failures"
