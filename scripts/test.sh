#!/usr/bin/env bash
# Sets everything up (the build's packages and the tests' packages), checks
# the layout of the C and C++ files, and runs the tests of the presets named,
# or of every preset when none is named, in this order:
#   ci       optimised build whose warnings are errors, and its tests
#   asan     AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
#   fuzz     the fuzz targets (clang), each for a bounded time on its corpus
#   bench    the benchmark build (-O3, every target), built only: scripts/bench.sh runs it
#   windows  the DLL cross-built with mingw-w64, its tests run under Wine
#   deb      the Debian packages (CPack), checked, installed with dpkg -i,
#            used as a user would, and removed again
# A preset that fails does not stop the others. The end shows one line per
# preset and exits non-zero if any failed. BOARDLINK_JOBS sets how many
# compilers and tests run at once (all the processors by default).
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

# Without the packages (a user without sudo, say) the presets still run, and
# those that need a missing package fail in the summary.
setup_ok=true
scripts/setup.sh test || {
  setup_ok=false
  echo "== scripts/setup.sh could not install every package (see above); the presets go on"
}

# The tests run with a normal login's soft limit of open files, whatever this
# shell allows (a root shell on CI machines allows 20000): a test that needs
# more raises the limit itself, as it must on a user's machine.
soft_limit=$(ulimit -S -n)
if [ "$soft_limit" = unlimited ] || [ "$soft_limit" -gt 1024 ]; then
  ulimit -S -n 1024
fi

jobs=${BOARDLINK_JOBS:-$(nproc)}
# After this many seconds without a line, the run says which tests it waits for.
quiet_limit=${BOARDLINK_QUIET_SECONDS:-60}

# The tests that this tree's ctest runs now, by program (and test, for a
# GoogleTest case), for a line that says what a quiet run waits for.
running_tests() {
  local pid
  for pid in $(pgrep -x ctest || true); do
    [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$PWD/build/$1" ] || continue
    ps -o args= --ppid "$pid"
  done | awk -v build="$PWD/build/" '{
      name = ""; built = ""; filter = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^--gtest_filter=/) filter = " " substr($i, 16)
        else if ($i !~ /^-/) name = $i
        if (index($i, build) == 1) built = $i
      }
      if (built != "") name = built
      sub(".*/", "", name)
      print name filter
    }' | sort -u | paste -sd, - | sed 's/,/, /g'
}

# Copies a command's lines to the output as they come; when none has come
# for quiet_limit seconds, says so, with the tests still running.
narrate() {
  local preset=$1 started=$SECONDS line status
  while true; do
    if IFS= read -r -t "$quiet_limit" line; then
      printf '%s\n' "$line"
    else
      status=$?
      [ "$status" -gt 128 ] || { [ -z "$line" ] || printf '%s\n' "$line"; return 0; }
      [ -z "$line" ] || printf '%s\n' "$line"  # the part of a line that came
      local running
      running=$(running_tests "$preset")
      printf '.. %s: still running after %s%s\n' "$preset" "$(duration $((SECONDS - started)))" \
        "${running:+: $running}"
    fi
  done
}

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# ctest's counts from its JUnit report: "P passed, F failed, S skipped". The
# first of each attribute is the test suite's, the sum of its cases.
report_count() { grep -o -m 1 "\b$2=\"[0-9]*\"" "$1" | head -n 1 | tr -dc 0-9 || true; }
ctest_counts() {
  local report=$1 tests failures skipped
  [ -s "$report" ] || { echo "no test report"; return; }
  tests=$(report_count "$report" tests)
  failures=$(report_count "$report" failures)
  skipped=$(report_count "$report" skipped)
  echo "$((${tests:-0} - ${failures:-0} - ${skipped:-0})) passed, ${failures:-0} failed, ${skipped:-0} skipped"
}

# Builds a preset and runs its tests; leaves their counts in build/PRESET/counts.
run_preset() {
  local preset=$1 build_dir=build/$1
  local report=$PWD/$build_dir/test-report.xml
  rm -f "$report" "$build_dir/counts"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  case $preset in
    # The benchmarks are built only; scripts/bench.sh runs them.
    bench) echo "built; scripts/bench.sh runs them" >"$build_dir/counts" ;;
    deb)
      cpack --preset deb
      local status=0
      tests/packages/check_packages.sh build/deb/packages build/deb/package-check | tee "$build_dir/check.log" ||
        status=$?
      sed -n 's/^packages: //p' "$build_dir/check.log" | tail -n 1 >"$build_dir/counts"
      return "$status"
      ;;
    *)
      # Under Wine at most 4 test programs run at once: one Wine server
      # serves them all, and more only queue on it, so that tests that
      # check a time bound would slip. The wrapper that ctest runs them
      # through makes the build's Wine prefix on first use, under a lock.
      local ctest_jobs=(-j "$jobs")
      [ "$preset" != windows ] || [ "$jobs" -le 4 ] || ctest_jobs=(-j 4)
      local status=0
      ctest --preset "$preset" "${ctest_jobs[@]}" --output-junit "$report" || status=$?
      ctest_counts "$report" >"$build_dir/counts"
      return "$status"
      ;;
  esac
}

summary=()
failed=0
passed=0
add_summary() {
  local name=$1 result=$2 counts=$3 seconds=$4
  summary+=("$(printf '%-8s %-7s %-44s %s' "$name" "$result" "$counts" "$(duration "$seconds")")")
}

# Every C and C++ file keeps the layout that .clang-format gives it: a change
# that drifts fails the run here, and the presets still run.
echo "== format check"
started=$SECONDS
format_ok=true
if git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 --no-run-if-empty clang-format-14 --dry-run -Werror; then
  add_summary format passed "$(git ls-files '*.c' '*.cpp' '*.h' | wc -l) files" $((SECONDS - started))
else
  format_ok=false
  add_summary format FAILED "the files above differ from .clang-format" $((SECONDS - started))
fi

for preset in "${presets[@]}"; do
  echo "== $preset"
  started=$SECONDS
  set +e
  (
    set -euo pipefail
    run_preset "$preset" 2>&1 | narrate "$preset"
  )
  status=$?
  set -e
  counts=$(cat "build/$preset/counts" 2>/dev/null || true)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    add_summary "$preset" passed "$counts" $((SECONDS - started))
  else
    failed=$((failed + 1))
    add_summary "$preset" FAILED "${counts:-did not get to its tests}" $((SECONDS - started))
    echo "== $preset FAILED (exit $status); the other presets go on"
  fi
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "presets: $passed passed, $failed failed"
$setup_ok || echo "packages: some were missing (scripts/setup.sh said which)"
[ "$failed" -eq 0 ] && $format_ok && $setup_ok
