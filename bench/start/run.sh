#!/usr/bin/env bash
# What the start of the trace server costs the writers: the first trace statement of a
# process that starts the real server, or one that never attaches, against one that
# finds a server running (median of RUNS runs, default 20); and the CPU time of four
# writers blocked by a stopped server for SECONDS (default 10).
#
#   bench/start/run.sh [BUILD_DIR]     (default build/bench; configured and built here)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
if [ ! -x "$build/bench/bench_start" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVNTRC_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j8 --target bench_start vntrcsvc >/dev/null
fi
export PATH="$build/tools/vntrcsvc:$PATH"
"$build/bench/bench_start" latency "${RUNS:-20}"
"$build/bench/bench_start" blocked "${SECONDS_BLOCKED:-10}"
