#!/usr/bin/env bash
# The scripts' exit trap (scripts/wine-env.sh, stop_wine_at_exit) ends the
# wineserver of their prefix when they started it, and leaves alone one that
# ran before they started. Uses a prefix folder of its own; a bare server
# needs no booted prefix.
set -uo pipefail
SOURCE_DIR="${1:?source folder}"
work=$(mktemp -d "${TMPDIR:-/tmp}/stop-wine.XXXXXX")
export BUILD_DIR="$work" WINEPREFIX="$work/prefix"
mkdir -p "$WINEPREFIX"
. "$SOURCE_DIR/scripts/wine-env.sh"
cleanup() { wineserver -k </dev/null >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits up to 10 s for the server to be in the state asked for.
wait_for() {
  for _ in $(seq 100); do
    if [ "$1" = up ]; then wine_server_running && return 0; else wine_server_running || return 0; fi
    sleep 0.1
  done
  return 1
}

wine_server_running && fail "a server runs before the test started one"

# A script that starts the server itself: gone when the script ends.
( stop_wine_at_exit; wineserver -p </dev/null >/dev/null 2>&1; wait_for up || exit 3 )
[ $? = 0 ] || fail "the script's server did not start"
wait_for down || fail "the server the script started outlived it"

# A server that ran before the script: still there after it.
wineserver -p </dev/null >/dev/null 2>&1
wait_for up || fail "the test's server did not start"
( stop_wine_at_exit; true )  # its exit trap has run when the subshell is done
wine_server_running || fail "the script ended a server it had not started"
echo "stop_wine_at_exit: ends the server it started, keeps one that ran before"
