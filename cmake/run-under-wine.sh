#!/bin/sh
# Runs a cross-built Windows program under Wine: run-under-wine.sh PREFIX PROGRAM [ARGS...]
# The Wine prefix is made on first use, quietly and without the optional Mono
# and Gecko installers.
set -eu
prefix=$1
shift
loader=${BOARDLINK_WINE_LOADER:-/usr/lib/wine/wine64}
server=${BOARDLINK_WINESERVER:-/usr/lib/wine/wineserver}
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Wine's server holds a copy of every socket of the programs it serves, so
# 1024 links need more than a login's usual soft limit of 1024 open files.
# Raised to the hard limit here, before the server starts: it keeps the
# limit it was started with.
hard_limit=$(ulimit -H -n)
[ "$hard_limit" = unlimited ] && hard_limit=1048576
ulimit -S -n "$hard_limit" 2>/dev/null || true

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -e "$prefix/.boardlink-ready" ]; then
    "$loader" wineboot --init </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.boardlink-ready"
  fi
  # The wine server and the services that the first program of a session
  # starts outlive that program and would inherit its output: a caller such as
  # ctest would wait for that output to end until they exit, seconds later.
  # So a session is started here, detached from the output (and from the
  # lock), and kept for a while for the programs that follow.
  if "$server" -p10 </dev/null >/dev/null 2>&1 9>&-; then
    "$loader" wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"

exec "$loader" "$@"
