#!/usr/bin/env bash
# The main job: builds the library and the simulators and runs `brimctl demo`
# against the simulated device under Wine (extra arguments go to brimctl,
# e.g. --verbose, --json or --trace). Wine processes it started end with it.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-release}"
bash scripts/build.sh
BUILD_DIR="$PWD/build/$PRESET"
. scripts/wine-env.sh
stop_wine_at_exit
bash "$BUILD_DIR/wine-prefix-setup.sh" >/dev/null
cd "$BUILD_DIR/bin"
# Not exec: the exit trap stops the Wine processes the demo started.
status=0
"$WINE64" brimctl.exe demo "$@" </dev/null || status=$?
exit $status
