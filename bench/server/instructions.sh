#!/usr/bin/env bash
# Instructions per traced line of the writer (callgrind), with the real trace server
# reading (not under callgrind): the difference between runs of 200,000 and 100,000
# lines over 100,000, so that start-up and exit do not count. No prefix and the usual
# prefix (module, time stamp, thread id).
#
#   bench/server/instructions.sh [BUILD_DIR]   (default build/bench, built by run.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
work=$(mktemp -d "$build/instr-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

ir() { # lines prefix: total instructions of one writer run
  local dir=$work/w$RANDOM$RANDOM
  mkdir -p "$dir/hmi/trace" "$dir/tmp"
  printf '[config]\nVN_TRC_FILESIZE = 0\n' >"$dir/hmi/trace/vntrccfg.ini"
  (
    export VN_HMI_DIRS=$dir/hmi TMPDIR=$dir/tmp VN_TRC_IPC_NAMESPACE=ir$$x$RANDOM
    export PATH=$build/tools/vntrcsvc:$PATH
    "$build/tools/vntrcsvc/vntrcsvc" -Quiet >/dev/null 2>&1 &
    local spid=$!
    for _ in $(seq 1 100); do [ -s "$dir/hmi/trace/.vntrc.serverLock" ] && break; sleep 0.02; done
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg" "$build/bench/bench_vntrc" vntrc 1 "$1" 80 \
      $([ "$2" = 1 ] && echo prefix) >/dev/null 2>&1
    kill -TERM "$spid"; wait "$spid" 2>/dev/null
    callgrind_annotate "$dir/cg" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
  )
}

for prefix in 0 1; do
  a=$(ir 100000 "$prefix")
  b=$(ir 200000 "$prefix")
  awk -v a="$a" -v b="$b" -v p="$prefix" 'BEGIN { printf "%-12s %7.0f instructions per traced line\n",
    p ? "usual prefix" : "no prefix", (b - a) / 100000 }'
done
