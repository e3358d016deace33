#!/usr/bin/env bash
# The main job end to end: builds the project, runs two HMI demo processes that trace,
# and shows the trace file written by the trace server that their first line started.
#
#   scripts/run-demo.sh [DEMO_DIR]     (default ./demo-run, wiped first)
#
# Everything lives in DEMO_DIR: the HMI directory (VN_HMI_DIRS), TMPDIR and an IPC
# namespace of its own, so the demo never meets a trace system already running.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
demo=${1:-$PWD/demo-run}
build=$root/build/demo

bash "$root/scripts/install-deps.sh" --build-run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTRC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j6 --target vntrcsvc vntrcctl hmidemo >/dev/null

# A stale server of an earlier run in the same directory ends first.
if [ -r "$demo/hmi/trace/.vntrc.serverLock" ]; then
  old=$(tr -dc 0-9 < "$demo/hmi/trace/.vntrc.serverLock" || true)
  [ -n "$old" ] && kill -TERM "$old" 2>/dev/null && sleep 0.5 || true
fi
rm -rf "$demo"
mkdir -p "$demo/hmi" "$demo/tmp"
export VN_HMI_DIRS="$demo/hmi"
export TMPDIR="$demo/tmp"
export VN_TRC_IPC_NAMESPACE="demo$$"
export PATH="$build/tools/vntrcsvc:$PATH"

echo "== the HMI processes register their modules Alarms and Screens (all bits off: nothing is traced)"
"$build/demo/hmidemo" --name alarms --lines 0
"$build/demo/hmidemo" --name screens --lines 0
echo "== vntrcctl switches the file sink and the modules' bits and levels on"
bash "$root/scripts/demo-switch.sh" --ctl "$build/tools/vntrcctl/vntrcctl" --level 3 Alarms Screens

echo "== two HMI processes trace; the first line starts vntrcsvc"
"$build/demo/hmidemo" --name alarms --lines 5 &
"$build/demo/hmidemo" --name screens --lines 5 &
wait

trace_file="$demo/hmi/log/vntrc/vntrc.out"
for _ in $(seq 1 50); do
  [ -s "$trace_file" ] && [ "$(grep -c ' ends' "$trace_file" || true)" -ge 2 ] && break
  sleep 0.1
done
pid=$(tr -dc 0-9 < "$demo/hmi/trace/.vntrc.serverLock" 2>/dev/null || true)
echo "== trace server: pid ${pid:-none} ($(ps -o args= -p "${pid:-0}" 2>/dev/null || echo 'not running'))"
echo "== tail of $trace_file"
tail -n 20 "$trace_file"

# The server would run on for the next HMI process; the demo ends it.
[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
