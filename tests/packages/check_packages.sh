#!/usr/bin/env bash
# The Debian packages that `cpack --preset deb` made, checked as a user of a
# fresh Debian machine would use them: their contents (dpkg-deb -c), lintian,
# then installed with dpkg -i: the installed boardctl drives the installed
# boardsim, a C program builds against libboardlink-dev through pkg-config
# and through the CMake package, the manual pages and completions are where
# man and bash look for them, and the Python package and its pytest plugin
# run from the system's Python. The packages are removed again at the end,
# whatever happened, and leave nothing behind.
#   check_packages.sh PACKAGE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package_dir=$(cd "$1" && pwd)
rm -rf "$2"
mkdir -p "$2"
scratch=$(cd "$2" && pwd)

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
version=$(sed -n 's/^project(boardlink VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
declare -A package_files=(
  [libboardlink1]="$libdir/libboardlink.so.1 $libdir/libboardlink.so.$version $libdir/libboardlink_module.so.1"
  [libboardlink-dev]="usr/include/boardlink.h usr/include/boardlink_module.h $libdir/libboardlink_module.so
    $libdir/libboardlink.so $libdir/pkgconfig/boardlink.pc
    $libdir/cmake/boardlink/boardlinkConfig.cmake usr/share/man/man3/libboardlink.3.gz
    usr/share/doc/libboardlink-dev/board-protocol.md usr/share/doc/libboardlink-dev/trace.md
    usr/share/doc/libboardlink-dev/windows.md usr/share/doc/libboardlink-dev/reliability.md"
  [boardlink-tools]="usr/bin/boardctl usr/bin/boardsim usr/share/man/man1/boardctl.1.gz usr/share/man/man1/boardsim.1.gz
    usr/share/bash-completion/completions/boardctl usr/share/bash-completion/completions/boardsim
    usr/share/doc/boardlink-tools/board-protocol.md usr/share/doc/boardlink-tools/control-endpoint.md
    usr/share/doc/boardlink-tools/boardsim-example.toml usr/share/doc/boardlink-tools/boardsim-images/sfp-id-page.bin
    usr/share/doc/boardlink-tools/trace.md usr/share/doc/boardlink-tools/rack-plot.png
    usr/share/doc/boardlink-tools/prometheus.md
    lib/systemd/system/boardctl-metrics.service lib/systemd/system/boardsim.service
    etc/boardlink/metrics.conf etc/boardlink/boards.txt etc/boardlink/boardsim.conf
    usr/share/boardlink/prometheus/prometheus.yml usr/share/boardlink/prometheus/alert-rules.yml
    usr/share/boardlink/prometheus/recording-rules.yml usr/share/boardlink/grafana/boardlink-dashboard.json"
  [python3-boardlink]="usr/lib/python3/dist-packages/boardlink/__init__.py usr/lib/python3/dist-packages/boardlink/_native.py
    usr/lib/python3/dist-packages/boardlink-$version.dist-info/METADATA"
)
# What would make two packages clash, or a package carry what belongs to another.
declare -A package_refuses=(
  [libboardlink1]="libboardlink(_module)?\.so$|/include/|/bin/"
  [libboardlink-dev]="libboardlink(_module)?\.so\.|/bin/"
  [boardlink-tools]="libboardlink(_module)?\.so|/include/"
  [python3-boardlink]="libboardlink(_module)?\.so|/bin/|__pycache__"
)

passed=0
failed=0
check() {
  local what=$1
  shift
  local output
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n%s\n' "$what" "$output" >&2
  fi
}
expect_output() {
  local expected=$1
  shift
  local output
  output=$("$@" 2>&1) || { echo "$output"; return 1; }
  [ "$output" = "$expected" ] || { printf 'printed:\n%s\nwanted:\n%s\n' "$output" "$expected"; return 1; }
}

contents_are_right() {
  local package=$1 listing file
  listing=$(dpkg-deb -c "$package_dir/${package}_${version}_"*.deb | awk '{print $6}' | sed 's|^\./||')
  for file in ${package_files[$package]} usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz; do
    grep -qx "$file" <<<"$listing" || { echo "$package lacks $file"; return 1; }
  done
  if grep -E "${package_refuses[$package]}" <<<"$listing"; then
    echo "$package carries the files above, which are not its own"
    return 1
  fi
}
for package in "${!package_files[@]}"; do
  check "the contents of $package" contents_are_right "$package"
done

python_package_suggests_pytest_and_matplotlib() {
  local suggests
  suggests=$(dpkg-deb -f "$package_dir/python3-boardlink_${version}_all.deb" Suggests)
  [[ ", $suggests, " == *", python3-pytest, "* && ", $suggests, " == *", python3-matplotlib, "* ]] ||
    { echo "Suggests: $suggests"; return 1; }
}
check "python3-boardlink suggests pytest (its plugin) and matplotlib (its plot)" \
  python_package_suggests_pytest_and_matplotlib

# lintian's errors fail the check; its warnings are shown.
lintian_has_no_errors() {
  local report
  report=$(lintian --tag-display-limit 0 "$package_dir"/*.deb 2>&1 | grep -v 'running with root privileges' || true)
  echo "$report"
  ! grep -q '^E:' <<<"$report"
}
check "lintian shows no errors" lintian_has_no_errors

tools_settings_are_conffiles() {
  local listed
  listed=$(dpkg-deb --ctrl-tarfile "$package_dir/boardlink-tools_${version}_"*.deb | tar -xO ./conffiles)
  [ "$listed" = "$(printf '/etc/boardlink/%s\n' boards.txt boardsim.conf metrics.conf)" ] ||
    { printf 'conffiles:\n%s\n' "$listed"; return 1; }
}
check "the services' settings in /etc/boardlink are conffiles" tools_settings_are_conffiles
lintian --tag-display-limit 0 "$package_dir"/*.deb 2>&1 | grep -v 'running with root privileges' || true

remove_packages() {
  "${sudo[@]}" dpkg --purge "${!package_files[@]}" >/dev/null || true
  [ -z "${boardsim_pid:-}" ] || stop_boardsim || true
}
trap remove_packages EXIT
"${sudo[@]}" dpkg -i "$package_dir"/*.deb >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; exit 1; }

unset LD_LIBRARY_PATH PYTHONPATH BOARDLINK_LIBRARY
source "$source_dir/scripts/boardsim.bash"
start_boardsim /usr/bin/boardsim --boards 1
board=${boardsim_boards%% *}
host=${board%:*}
port=${board##*:}
example_output="VCC 3.301 V, board address 192.168.1.10"

boardctl_drives_boardsim() {
  /usr/bin/boardctl --board "$board" supply set 345 &&
    expect_output "0x0159 (345)" /usr/bin/boardctl --board "$board" reg read 53
}
check "the installed boardctl drives the installed boardsim" boardctl_drives_boardsim
check "systemd-analyze verifies the installed units" \
  expect_output "" systemd-analyze verify /lib/systemd/system/boardctl-metrics.service /lib/systemd/system/boardsim.service
check "promtool reads the installed Prometheus configuration and its rules" \
  promtool check config /usr/share/boardlink/prometheus/prometheus.yml
check "the installed programs have no run path" \
  bash -c "! readelf -d /usr/bin/boardctl /usr/bin/boardsim /$libdir/libboardlink.so.1 /$libdir/libboardlink_module.so.1 | grep -E 'RPATH|RUNPATH'"

build_with_pkg_config() {
  # shellcheck disable=SC2046 # the flags are words
  cc -o "$scratch/read_supply_pkgconfig" "$source_dir/examples/read_supply.c" $(pkg-config --cflags --libs boardlink) &&
    expect_output "$example_output" "$scratch/read_supply_pkgconfig" "$host" "$port"
}
check "a C program built with pkg-config against libboardlink-dev" build_with_pkg_config
# The system's folders are the compiler's own, so pkg-config leaves them out:
# it can only when the file names /usr plainly.
pkg_config_flags() { pkg-config --cflags --libs boardlink | xargs; }  # without the trailing blank
check "pkg-config names no system folder" expect_output "-lboardlink" pkg_config_flags
build_with_cmake() {
  cmake -S "$source_dir/tests/install/consumer" -B "$scratch/consumer" -G Ninja \
    -DEXAMPLE_SOURCE="$source_dir/examples/read_supply.c" >/dev/null &&
    cmake --build "$scratch/consumer" >/dev/null &&
    expect_output "$example_output" "$scratch/consumer/read_supply" "$host" "$port"
}
check "a C program built with find_package against libboardlink-dev" build_with_cmake

manual_pages_are_found() {
  local page
  for page in boardctl boardsim libboardlink; do
    [ -n "$(man -w "$page")" ] && MANWIDTH=80 man "$page" | grep -q . || { echo "man $page found nothing"; return 1; }
  done
}
check "man finds boardctl(1), boardsim(1) and libboardlink(3)" manual_pages_are_found
# Every file that a manual page names is named where it is installed, and is there.
manual_pages_name_installed_files() {
  local page file found=0
  for page in /usr/share/man/man1/boardctl.1.gz /usr/share/man/man1/boardsim.1.gz /usr/share/man/man3/libboardlink.3.gz; do
    for file in $(zcat "$page" | sed -e 's/\\f\[[A-Z]*\]//g' -e 's/\\f[A-Z]//g' -e 's/\\-/-/g' -e 's/\\://g' |
      grep -oE '[^ ()]*(\.md|\.toml|README)[^ ()]*' | sed 's/[.,;:]$//' | sort -u); do
      found=$((found + 1))
      [[ $file == /usr/share/doc/* && -f $file ]] || { echo "$page names $file, which is not installed"; return 1; }
    done
  done
  [ "$found" -gt 0 ] || { echo "the manual pages name no file at all"; return 1; }
}
check "the manual pages name only files that the packages installed" manual_pages_name_installed_files
check "the installed boardsim runs the example configuration that its manual page names" \
  bash -c "source '$source_dir/scripts/boardsim.bash' && start_boardsim /usr/bin/boardsim \
    --config /usr/share/doc/boardlink-tools/boardsim-example.toml && stop_boardsim"
check "bash completion finds the completion of boardctl" \
  bash -c 'source /usr/share/bash-completion/bash_completion && __load_completion boardctl && complete -p boardctl | grep -q _boardctl'

python_package_runs() {
  cd "$scratch" &&
    expect_output "$(printf 'VCC 3.301 V, supply current 100, board 192.168.1.10\nEEPROM at 0x0100: SN-0042\nI2C device 0xA0: 00000000')" \
      /usr/bin/python3 "$source_dir/examples/first_board.py" "$host" "$port" &&
    /usr/bin/python3 -c 'import boardlink; print(boardlink.__file__)' | grep -q '^/usr/lib/python3/dist-packages/'
}
check "the system's Python runs the example with python3-boardlink" python_package_runs
users_test_runs() {
  cd "$scratch" &&
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider --rootdir "$scratch" \
      "$source_dir/examples/test_hot_module.py"
}
check "pytest runs a user's test with the installed plugin and boardsim" users_test_runs

stop_boardsim
trap - EXIT
remove_packages
check "removing the packages leaves nothing of theirs behind" \
  bash -c "! ls -d /usr/lib/python3/dist-packages/boardlink /usr/bin/boardctl /$libdir/libboardlink.so.1 2>/dev/null"
echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
