#!/usr/bin/env bash
# The tour: installs what building and running the library, boardsim and
# boardctl needs (not what the tests add), builds those three alone, starts
# boardsim on free loopback ports, drives its board with boardctl, and stops
# it again. BOARDLINK_JOBS sets how many compilers run at once (all the
# processors by default).
#   scripts/demo.sh                     everything, from a fresh Debian machine
#   scripts/demo.sh --no-build DIR      only the tour, with the binaries built in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/demo
if [ "${1:-}" = "--no-build" ]; then
  build=${2:?usage: scripts/demo.sh [--no-build BUILD_DIR]}
else
  scripts/setup.sh demo
  cmake --preset demo >/dev/null
  cmake --build --preset demo -j "${BOARDLINK_JOBS:-$(nproc)}"
fi
boardsim=$build/tools/boardsim/boardsim
boardctl=$build/tools/boardctl/boardctl

source scripts/boardsim.bash
trap 'stop_boardsim' EXIT

# boardsim takes a free loopback port and names it in its one startup line.
start_boardsim "$boardsim" --boards 1
export BOARDCTL_BOARD=${boardsim_boards%% *}

say() {
  echo
  printf '# %s\n' "$@"
}
show() {
  printf '$ boardctl %s\n' "$*"
  "$boardctl" "$@"
}

echo "boardsim runs one board at $BOARDCTL_BOARD; boardctl finds it through BOARDCTL_BOARD."
show version
say "The nine monitor readings. The module's supply starts off, so its voltages read 0 V and its currents 0"
show monitor
say "The supply set to 3.45 V (345 in units of 10 mV) and the readings again. The voltage monitors" \
  "count in steps of 1/256 V, so 3.45 V reads as 883/256 = 3.449 V"
show supply set 345
show monitor
say "EEPROM: five bytes written at 0x0100, read back as a hex dump"
show eeprom write 0x0100 0x48 0x65 0x6c 0x6c 0x6f
show eeprom read 0x0100 5
say "I2C: four bytes written to device 0xa0 (boardsim's first) at offset 0x10, read back"
show i2c write 0xa0 0x10 0xde 0xad 0xbe 0xef
show i2c read 0xa0 0x10 4
say "The board's own address, mask and gateway, set and read back (stored only: boardsim never binds to them)" \
  "On a terminal boardctl asks before it sets them, as a real board may move to the new address; --yes does not ask"
show net show
show net set --yes --ip 192.168.7.20 --mask 255.255.255.0 --gateway 192.168.7.1
show net show
say "Every command that prints data also speaks JSON, for scripts"
show --json monitor

stop_boardsim
cat <<TEXT

boardsim stopped. Where to go from here:
  $boardctl --help
      every command; 'boardctl eeprom --help' and so on for each one
  $boardsim --port 20001 --boards 2 &
  BOARDCTL_BOARD=127.0.0.1:20001 $boardctl monitor
      your own emulated boards, to drive as above (see '$boardsim --help')
  README.md                 the library: building it, using it from C, what a failure means
  docs/reference/           every function of the library, one page per family
  docs/board-protocol.md    what a board, and boardsim, answers to each frame
  tests/boardctl/           boardctl against boardsim, command by command
TEXT
