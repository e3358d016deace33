#!/usr/bin/env bash
# Takes a picture of the trace-view window: builds the programs, runs two HMI demo
# processes that trace (alarms with warnings and errors among them) into a trace world
# of its own, starts vntrcview on the trace file under Xvfb and writes the window as PNG.
#
#   scripts/viewer-screenshot.sh [OUT.png]     (default docs/vntrcview.png)
#
# Needs xvfb-run (package xvfb; scripts/install-deps.sh installs it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=xvfb-display.sh
. "$root/scripts/xvfb-display.sh"
out=${1:-$root/docs/vntrcview.png}
build=${VNTRC_BUILD_DIR:-$root/build/demo}
case "$out" in /*) ;; *) out=$PWD/$out ;; esac

bash "$root/scripts/install-deps.sh"
# A build directory of its own is configured here; one given through VNTRC_BUILD_DIR is
# used as it is configured.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTRC_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j6 --target vntrcsvc vntrcctl hmidemo vntrcview >/dev/null

world=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-shot.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  rm -rf "$world"
}
trap cleanup EXIT
mkdir -p "$world/hmi" "$world/tmp"
export VN_HMI_DIRS="$world/hmi"
export TMPDIR="$world/tmp"
export VN_TRC_IPC_NAMESPACE="shot$$"
export PATH="$build/tools/vntrcsvc:$PATH"
ctl="$build/tools/vntrcctl/vntrcctl"
demo="$build/demo/hmidemo"

# The modules register; the file sink and the line items go on; the bits are switched.
"$demo" --name alarms --lines 0
"$demo" --name screens --lines 0
for flag in "! datasink: file" "! add: module name" "! add: timestamp" "! add: threadId" \
            "! add: processId" "! add: traceBit/traceLevel" "! add: file/linenumber"; do
  "$ctl" set VNTrc "$flag" on >/dev/null
done
for module in Alarms Screens; do
  "$ctl" level "$module" 3 >/dev/null
  for bit in startup screens alarms; do "$ctl" set "$module" "$bit" on >/dev/null; done
done
"$ctl" on >/dev/null

"$demo" --name screens --lines 6 &
"$demo" --name alarms --lines 3 --alarms 16 &
wait

trace="$world/hmi/log/vntrc/vntrc.out"
for _ in $(seq 1 100); do
  [ "$(grep -c ' ends ' "$trace" 2>/dev/null || true)" -ge 2 ] && break
  sleep 0.1
done
server_pid=$(tr -dc 0-9 < "$world/hmi/trace/.vntrc.serverLock" 2>/dev/null || true)

mkdir -p "$(dirname "$out")"
on_virtual_display \
  "$build/tools/vntrcview/vntrcview" --file "$trace" --show-module Alarms --screenshot "$out"
echo "wrote $out"
