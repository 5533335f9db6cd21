#!/usr/bin/env bash
# scripts/check_commits.sh on a repository of its own: a wrapped commit and a
# long path alone on a line pass; a long subject, a missing blank line and a
# body line past 72 columns each fail, with the commit named; merges are
# left alone.
#   check_commits_test.sh SCRATCH_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$1"
mkdir -p "$1/tree/scripts"
tree=$(cd "$1/tree" && pwd)
cp "$source_dir/scripts/check_commits.sh" "$tree/scripts/"
cd "$tree"
git init -q -b main
git config user.name tester
git config user.email tester@localhost
commit() { git commit -q --allow-empty -m "$1"; }
commit "base"
git checkout -q -b work
long_word=$(printf 'x%.0s' $(seq 100))
commit "$(printf 'tools: a wrapped body\n\nA body of short lines.\n%s\n' "$long_word")"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
scripts/check_commits.sh >"$1/good" || fail "a wrapped commit was refused: $(cat "$1/good")"

sentence=$(printf 'word %.0s' $(seq 15))  # 74 columns once git drops the last blank
commit "$(printf 'tools: a body line too long\n\n%s\n' "$sentence")"
commit "$(printf 'tools: %s' "$sentence")"
commit "$(printf 'tools: no blank line\nright after the subject')"
git checkout -q main
commit "elsewhere"
git merge -q --no-ff -m "$(printf 'Merge work\n\n%s' "$sentence")" work
status=0
scripts/check_commits.sh main~1..HEAD >"$1/bad" || status=$?
[ "$status" -eq 1 ] || fail "exit $status for commits that break the rule"
for expected in "tools: a body line too long" "line 3 is 74 columns" "subject is 81 characters" \
    "no blank line after the subject" "3 of 4 commits"; do
  grep -q "$expected" "$1/bad" || fail "no '$expected' in: $(cat "$1/bad")"
done
! grep -q "Merge work" "$1/bad" || fail "a merge was checked: $(cat "$1/bad")"
[ "$failures" -eq 0 ]
