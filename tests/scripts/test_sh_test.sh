#!/usr/bin/env bash
# scripts/test.sh over presets of a small CMake project of its own, one made
# to fail its tests and one its configure: the script goes on to the presets
# after them, ends with one line per preset and a count, and exits non-zero.
# A test that says nothing for longer than the quiet limit is named while it
# runs. A fake scripts/setup.sh stands in for the real one, so nothing is
# installed.
#   test_sh_test.sh SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$1"
mkdir -p "$1/tree/scripts"
tree=$(cd "$1/tree" && pwd)

cp "$source_dir/scripts/test.sh" "$tree/scripts/"
printf '#!/bin/sh\necho "setup $*" >>"%s/setup.log"\n' "$tree" >"$tree/scripts/setup.sh"
chmod +x "$tree/scripts/setup.sh"
cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(presets_on_purpose NONE)
if(MODE STREQUAL "broken")
  message(FATAL_ERROR "this preset fails its configure on purpose")
endif()
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME skips COMMAND sh -c "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
if(MODE STREQUAL "fails")
  add_test(NAME fails COMMAND false)
endif()
if(MODE STREQUAL "quiet")
  file(WRITE ${CMAKE_BINARY_DIR}/quiet_program "#!/bin/sh\nsleep 4\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/quiet_program PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  add_test(NAME quiet COMMAND ${CMAKE_BINARY_DIR}/quiet_program)
endif()
CMAKE
cat >"$tree/CMakePresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [
    {"name": "base", "hidden": true, "generator": "Ninja", "binaryDir": "${sourceDir}/build/${presetName}"},
    {"name": "ci", "inherits": "base", "cacheVariables": {"MODE": "quiet"}},
    {"name": "asan", "inherits": "base", "cacheVariables": {"MODE": "fails"}},
    {"name": "tsan", "inherits": "base", "cacheVariables": {"MODE": "broken"}},
    {"name": "bench", "inherits": "base", "cacheVariables": {"MODE": "builds"}}
  ],
  "buildPresets": [
    {"name": "ci", "configurePreset": "ci"}, {"name": "asan", "configurePreset": "asan"},
    {"name": "tsan", "configurePreset": "tsan"}, {"name": "bench", "configurePreset": "bench"}
  ],
  "testPresets": [
    {"name": "ci", "configurePreset": "ci"}, {"name": "asan", "configurePreset": "asan"},
    {"name": "tsan", "configurePreset": "tsan"}
  ]
}
JSON
git -C "$tree" init -q

status=0
(cd "$tree" && BOARDLINK_JOBS=2 BOARDLINK_QUIET_SECONDS=1 scripts/test.sh ci asan tsan bench) >"$1/output" 2>&1 ||
  status=$?

scratch=$1
failures=0
expect() {
  local what=$1 pattern=$2
  grep -qE "$pattern" "$scratch/output" || {
    echo "FAILED: $what: no line matches /$pattern/"
    failures=$((failures + 1))
  }
}
[ "$status" -ne 0 ] || { echo "FAILED: test.sh exited 0 although two presets failed"; failures=$((failures + 1)); }
grep -qx 'setup test' "$tree/setup.log" || { echo "FAILED: test.sh did not set up the tests' packages"; failures=$((failures + 1)); }
expect "the summary's line for a preset that passed" '^ci +passed +2 passed, 0 failed, 1 skipped +0m[0-9]{2}s$'
expect "the summary's line for a preset whose test failed" '^asan +FAILED +1 passed, 1 failed, 1 skipped +0m[0-9]{2}s$'
expect "the summary's line for a preset that did not configure" '^tsan +FAILED +did not get to its tests +0m[0-9]{2}s$'
expect "the preset after the failed ones ran" '^bench +passed +built; scripts/bench.sh runs them +0m[0-9]{2}s$'
expect "the closing count" '^presets: 2 passed, 2 failed$'
expect "the line that names a quiet test while it runs" '^\.\. ci: still running after 0m0[0-9]s: quiet_program$'
expect "what failed, said where it failed" 'this preset fails its configure on purpose'
# The summary comes last, its lines in the order the presets ran.
summary=$(sed -n '/^== summary$/,$p' "$scratch/output" | awk 'NR > 1 {print $1}' | paste -sd' ' -)
[ "$summary" = "format ci asan tsan bench presets:" ] || {
  echo "FAILED: the summary's lines, in order, are: $summary"
  failures=$((failures + 1))
}
if [ "$failures" -gt 0 ]; then
  echo "--- test.sh printed:"
  cat "$scratch/output"
  exit 1
fi
echo "test.sh over presets made to fail: every check passed"
