#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks under Wine against the
# in-process device service simulator. Prints one markdown table of ratios
# (median, min and max over the rounds), each against a baseline measured in
# the same process in the same run.
#
#   bash bench/run.sh                 the default run (a couple of minutes)
#   bash bench/run.sh --rounds 21     more rounds
#   bash bench/run.sh --scale 4       longer batches
#   bash bench/run.sh --only send     only the groups whose name has "send"
#                                     (send, open, concurrency, growth,
#                                      platform, codec, handoff, delivery,
#                                      registry, handles)
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${PRESET:-release}"
bash scripts/build.sh >/dev/null
BUILD_DIR="$PWD/build/$PRESET"
. scripts/wine-env.sh
# Boots the prefix and registers the simulators, as the test fixture does.
bash "$BUILD_DIR/wine-prefix-setup.sh" >/dev/null
cd "$BUILD_DIR/bin"
out=$(mktemp "${TMPDIR:-/tmp}/bench.XXXXXX")
all=$(mktemp "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -f "$out" "$all"' EXIT
rc=0
for program in api_bench.exe core_bench.exe lifetime_bench.exe; do
  # Output through a file: a Wine process started on the way must not hold
  # our pipe open.
  "$WINE64" "$program" "$@" >"$out" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$out" >>"$all"
done
# One header for every program, their rows in order, the notes after.
grep -m1 '^| Measurement ' "$all" || true
grep -m1 '^|---' "$all" || true
grep '^| ' "$all" | grep -v '^| Measurement ' || true
echo
grep -v '^|' "$all" || true
exit $rc
