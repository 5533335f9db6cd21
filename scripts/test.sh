#!/usr/bin/env bash
# Sets everything up and runs every test: a check of the C and C++ layout,
# an optimised build whose warnings are errors, then a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, then one under
# ThreadSanitizer, then the fuzz targets (clang), each for a
# bounded time on its seed corpus, then the benchmark build (-O3, every
# target, built only: scripts/bench.sh runs it), then the Windows DLL
# cross-built with mingw-w64, its tests run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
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
for preset in ci asan tsan fuzz; do
  echo "== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== bench build"
cmake --preset bench
cmake --build --preset bench -j "$jobs"

# Wine runs one test program at a time (the preset says so); the wrapper that
# ctest runs them through makes the build's Wine prefix on first use.
echo "== windows build"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows
