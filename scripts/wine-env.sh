# Sourced by the scripts: a private Wine prefix inside the build tree, booted once.
# Wine's background services inherit the standard output of the first program
# started in a new prefix, so the boot runs with its output sent to /dev/null.
: "${BUILD_DIR:?}"
export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# No BSTR cache, so heap accounting in tests sees every string freed.
export OANOCACHE=1
WINE64=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINE64

# Ends every process of the prefix and starts its services afresh: no COM
# local server left from an earlier run, no registration of a dead one.
restart_wine_prefix() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || true
  "$WINE64" wineboot </dev/null >/dev/null 2>&1 || true
}

# True while a wineserver of this prefix runs: the server works in a folder
# named after the prefix's device and inode numbers.
wine_server_running() {
  local name p
  [ -d "$WINEPREFIX" ] || return 1
  name=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX")) || return 1
  for p in /proc/[0-9]*; do
    case "$(readlink "$p/cwd" 2>/dev/null)" in */"$name") return 0 ;; esac
  done
  return 1
}

# A script calls this before it starts anything in the prefix: when it exits,
# every Wine process of the prefix ends (wineserver -k), unless a server was
# running before the script started (then whoever started it stops it).
stop_wine_at_exit() {
  wine_server_running && return 0
  trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
}

boot_wine_prefix() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "booting Wine prefix $WINEPREFIX"
    "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 || true
    # The first boot can leave two service managers behind, one of them
    # holding the service database locked, and then the RPC service (which
    # COM local servers need) never starts. A clean restart leaves one.
    restart_wine_prefix
  fi
  # Keep one wineserver alive for the whole run so each test starts fast.
  wineserver -p </dev/null >/dev/null 2>&1 || true
}
