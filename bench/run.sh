#!/usr/bin/env bash
# Builds the benchmarks, runs them in a trace area of their own and counts the
# instructions of switched-off statements under callgrind.
#   bench/run.sh [BUILD_DIR]     (default: build-bench, Release)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVNTRC_BUILD_BENCH=ON -DVNTRC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target vntrc_bench vntrc_off vntrc_procs vntrcview_bench vntrcview_server_bench vntrcsvc >/dev/null

# A world of its own: trace directory, TMPDIR and IPC names.
world=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-bench.XXXXXX")
mkdir -p "$world/hmi" "$world/tmp"
export VN_HMI_DIRS="$world/hmi" TMPDIR="$world/tmp" VN_TRC_IPC_NAMESPACE="bench$$"
trap 'rm -rf "$world"; rm -f /dev/shm/*"bench$$"* 2>/dev/null' EXIT

echo "== Google Benchmark (medians of 5 repetitions)"
"$build/bench/vntrc_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.3 2>&1 | grep -E "median|^Benchmark|^-"

echo "== instructions per switched-off statement (callgrind, 1,000,000 statements, loop included)"
for kind in vntrc qt spdlog bare; do
  out="$world/callgrind.$kind"
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="*offLoop*" \
    "$build/bench/vntrc_off" "$kind" 1000000 >/dev/null 2>&1
  ir=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  awk -v k="$kind" -v ir="$ir" 'BEGIN { printf "%-8s %6.1f instructions\n", k, ir / 1000000 }'
done

echo "== writer processes into one ring (1,000,000 lines each)"
for p in 1 4; do "$build/bench/vntrc_procs" "$p" 1000000 | head -1; done

echo "== code of the switched-off statement (objdump of offLoopVnTrc)"
objdump -d --no-show-raw-insn -C "$build/bench/vntrc_off" |
  awk '/<\(anonymous namespace\)::offLoopVnTrc\(int\)>:/,/^$/' | head -40

echo "== the trace-view window: 1,000,000 lines held, filtered, and taken from a view socket"
"$build/bench/vntrcview_bench" 1000000
echo "== the trace-view window live from a real server at 200,000 lines/s (view sink off, then on)"
"$build/bench/vntrcview_server_bench" "$build/tools/vntrcsvc/vntrcsvc" 1000000 200000
