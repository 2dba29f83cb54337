#!/usr/bin/env bash
# Builds everything and runs every test under Wine; ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-release}"
bash scripts/build.sh
BUILD_DIR="$PWD/build/$PRESET"
. scripts/wine-env.sh
stop_wine_at_exit
boot_wine_prefix
ctest --test-dir "$BUILD_DIR" -j "${TEST_JOBS:-$(nproc)}" --output-on-failure --timeout 300 "$@"
