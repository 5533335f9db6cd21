#!/usr/bin/env bash
# Checks the messages of commits before they go out: a subject of at most 72
# characters, a blank line after it, and a body wrapped at 72 columns (a line
# that is one word alone, such as a long path, may be longer).
#   scripts/check_commits.sh [RANGE]
# RANGE is any range that git log takes; by default the commits that are
# not on origin/main (or on main, where there is no origin).
# Exits 1 and names each commit and line that breaks the rule.
set -euo pipefail
cd "$(dirname "$0")/.."

width=72
if [ $# -gt 1 ]; then
  echo "usage: scripts/check_commits.sh [RANGE]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  range=$1
elif git rev-parse --verify -q origin/main >/dev/null; then
  range=origin/main..HEAD
else
  range=main..HEAD
fi

# Merges keep the message that git wrote for them.
commits=$(git rev-list --no-merges "$range")
problems=0
checked=0
for commit in $commits; do
  checked=$((checked + 1))
  report=$(git log -1 --format=%B "$commit" | awk -v width="$width" '
    NR == 1 && length($0) > width { printf "  subject is %d characters\n", length($0) }
    NR == 2 && $0 != "" { print "  no blank line after the subject" }
    NR > 2 && length($0) > width && NF > 1 {
      printf "  line %d is %d columns: %.40s...\n", NR, length($0), $0
    }')
  if [ -n "$report" ]; then
    problems=$((problems + 1))
    echo "$(git log -1 --format='%h %s' "$commit")"
    echo "$report"
  fi
done
if [ "$problems" -gt 0 ]; then
  echo "check_commits: $problems of $checked commits in $range break the $width-column rule"
  exit 1
fi
echo "check_commits: $checked commits in $range, all wrapped at $width columns"
