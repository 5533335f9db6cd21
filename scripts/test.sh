#!/usr/bin/env bash
# Sets everything up, checks the layout of the C and C++ files, and runs the
# tests of the presets named, or of every preset when none is named, in this
# order:
#   ci       optimised build whose warnings are errors, and its tests
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
#   fuzz     the fuzz targets (clang), each for a bounded time on its corpus
#   bench    the benchmark build (-O3, every target), built only: scripts/bench.sh runs it
#   windows  the DLL cross-built with mingw-w64, its tests run under Wine
#   deb      the Debian packages (CPack), checked, installed with dpkg -i,
#            used as a user would, and removed again
# Usage: scripts/test.sh [PRESET...]
set -euo pipefail
cd "$(dirname "$0")/.."

all_presets=(ci asan tsan fuzz bench windows deb)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=("${all_presets[@]}")
for preset in "${presets[@]}"; do
  [[ " ${all_presets[*]} " == *" $preset "* ]] || {
    echo "scripts/test.sh: no preset '$preset'; the presets are: ${all_presets[*]}" >&2
    exit 2
  }
done

scripts/setup.sh

# Every C and C++ file keeps the layout that .clang-format gives it: a change
# that drifts fails here, before anything is built.
echo "== format check"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror

# The tests run with a normal login's soft limit of open files, whatever this
# shell allows (a root shell on CI machines allows 20000): a test that needs
# more raises the limit itself, as it must on a user's machine.
soft_limit=$(ulimit -S -n)
if [ "$soft_limit" = unlimited ] || [ "$soft_limit" -gt 1024 ]; then
  ulimit -S -n 1024
fi

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  case $preset in
    # The benchmarks are built only; scripts/bench.sh runs them.
    bench) ;;
    # Wine runs one test program at a time (the preset says so); the wrapper
    # that ctest runs them through makes the build's Wine prefix on first use.
    windows) ctest --preset windows ;;
    deb)
      cpack --preset deb
      tests/packages/check_packages.sh build/deb/packages build/deb/package-check
      ;;
    *) ctest --preset "$preset" -j "$jobs" ;;
  esac
done
