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
#                                     (send, refusal, send-out-of-process,
#                                      trace, open, scale, growth,
#                                      concurrency, handles, codec, platform,
#                                      handoff, delivery, burst, registry,
#                                      counted-send, counted-refusal,
#                                      counted-delivery,
#                                      counted-open,
#                                      counted-send-out-of-process)
#   bash bench/run.sh --json FILE     also write every row to FILE as JSON:
#                                     {"rows": [{name, median, min, max, goal,
#                                     target, verdict, missed_by, library,
#                                     baseline, extra}, ...]}, for comparing
#                                     runs (extra: a counted row's calls and
#                                     allocations beyond its floor, by name)
set -euo pipefail
json=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --json) json="${2:?--json needs a file name}"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -n "$json" ]; then
  case "$json" in /*) ;; *) json="$PWD/$json" ;; esac
fi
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
rows=$(mktemp "${TMPDIR:-/tmp}/bench.XXXXXX")
trap 'rm -f "$out" "$all" "$rows"' EXIT
json_args=()
if [ -n "$json" ]; then
  # The programs append one JSON object a line, to the file's name on the
  # Windows side (drive Z: is the root).
  json_args=(--json "Z:$rows")
fi
# Under Wine every thread of the process holds about four file descriptors,
# and every open handle has its delivery thread: the scale rows open as many
# handles as the descriptor limit leaves room for, up to 10,000.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
limit=$(ulimit -n)
case "$limit" in ''|*[!0-9]*) handles=10000 ;; *) handles=$(( limit / 5 )) ;; esac
[ "$handles" -gt 10000 ] && handles=10000
case " ${args[*]-} " in *" --handles "*) ;; *) args+=(--handles "$handles") ;; esac
rc=0
# Each program measures one job (bench/CMakeLists.txt); a counted row that
# misses is marked "(known)" in the table and the run goes on.
for program in send_bench.exe trace_bench.exe open_bench.exe growth_bench.exe threads_bench.exe \
               codec_bench.exe delivery_bench.exe control_send_bench.exe registry_bench.exe counted_bench.exe; do
  # Output through a file: a Wine process started on the way must not hold
  # our pipe open.
  "$WINE64" "$program" ${args[@]+"${args[@]}"} ${json_args[@]+"${json_args[@]}"} >"$out" 2>&1 </dev/null || rc=$?
  tr -d '\r' <"$out" >>"$all"
done
if [ -n "$json" ]; then
  { printf '{"rows": [\n'; tr -d '\r' <"$rows" | sed '$!s/$/,/'; printf ']}\n'; } >"$json"
fi
# One header for every program, their rows in order, the notes after.
grep -m1 '^| Measurement ' "$all" || true
grep -m1 '^|---' "$all" || true
grep '^| ' "$all" | grep -v '^| Measurement ' || true
echo
grep -v '^|' "$all" || true
exit $rc
