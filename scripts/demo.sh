#!/usr/bin/env bash
# The main job: builds the library and the simulators and runs `brimctl demo`
# against the simulated device under Wine (extra arguments go to brimctl,
# e.g. --verbose, --json or --trace). Wine processes it started end with it.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-release}"
BUILD_DIR="$PWD/build/$PRESET"
# The build's own lines go to a log; only a failure names it.
mkdir -p "$BUILD_DIR"
log="$BUILD_DIR/demo-build.log"
echo "building ($PRESET) ..."
if ! bash scripts/build.sh >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "demo: the build failed; its full log is $log" >&2
  exit 1
fi
. scripts/wine-env.sh
stop_wine_at_exit
bash "$BUILD_DIR/wine-prefix-setup.sh" >/dev/null
cd "$BUILD_DIR/bin"
# Not exec: the exit trap stops the Wine processes the demo started.
status=0
"$WINE64" brimctl.exe demo "$@" </dev/null || status=$?
exit $status
