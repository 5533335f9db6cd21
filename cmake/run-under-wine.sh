#!/bin/sh
# Runs a cross-built Windows program under Wine: run-under-wine.sh PREFIX PROGRAM [ARGS...]
# The Wine prefix is made on first use (once, even when several programs start
# together), quietly and without the optional Mono and Gecko installers.
set -eu
prefix=$1
shift
loader=${BOARDLINK_WINE_LOADER:-/usr/lib/wine/wine64}
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -e "$prefix/.boardlink-ready" ]; then
    "$loader" wineboot --init >/dev/null 2>&1
    touch "$prefix/.boardlink-ready"
  fi
) 9>"$prefix.lock"

exec "$loader" "$@"
