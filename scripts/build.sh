#!/usr/bin/env bash
# Configures and builds one preset (release unless PRESET says otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-release}"
bash scripts/install-deps.sh
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "$(nproc)"
