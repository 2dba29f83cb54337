#!/usr/bin/env bash
# The main job: builds the library and the simulators and runs the demo
# against the simulated device under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-release}"
bash scripts/build.sh
BUILD_DIR="$PWD/build/$PRESET"
. scripts/wine-env.sh
bash "$BUILD_DIR/wine-prefix-setup.sh" >/dev/null
cd "$BUILD_DIR/bin"
exec "$WINE64" brimdemo.exe "$@"
