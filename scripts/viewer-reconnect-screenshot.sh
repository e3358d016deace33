#!/usr/bin/env bash
# Takes the two pictures of the trace-view window that show how it copes with a view
# that goes away: (1) live from the trace server, which is killed and started again
# while the window runs (the gap row between the lines before and after), and (2) the
# trace file of that run, whose restart marker row is read whole.
#
#   scripts/viewer-reconnect-screenshot.sh [RECONNECT.png [MARKER.png]]
#   (defaults docs/vntrcview-reconnect.png and docs/vntrcview-marker.png)
#
# Needs xvfb-run (package xvfb; scripts/install-deps.sh installs it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=xvfb-display.sh
. "$root/scripts/xvfb-display.sh"
reconnect=${1:-$root/docs/vntrcview-reconnect.png}
marker=${2:-$root/docs/vntrcview-marker.png}
build=${VNTRC_BUILD_DIR:-$root/build/demo}
case "$reconnect" in /*) ;; *) reconnect=$PWD/$reconnect ;; esac
case "$marker" in /*) ;; *) marker=$PWD/$marker ;; esac

if [ -z "${VNTRC_BUILD_DIR:-}" ]; then
  bash "$root/scripts/install-deps.sh"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTRC_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j6 --target vntrcsvc vntrcctl hmidemo vntrcview >/dev/null

world=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-shot.XXXXXX")
window_pid=""
cleanup() {
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
  for p in $(tr -dc 0-9 < "$world/hmi/trace/.vntrc.serverLock" 2>/dev/null || true); do
    kill -TERM "$p" 2>/dev/null || true
  done
  rm -rf "$world"
}
trap cleanup EXIT
mkdir -p "$world/hmi" "$world/tmp"
export VN_HMI_DIRS="$world/hmi"
export TMPDIR="$world/tmp"
export VN_TRC_IPC_NAMESPACE="shot$$"
export PATH="$build/tools/vntrcsvc:$PATH"
# The servers started here serve the view only; they open no window of their own.
unset DISPLAY WAYLAND_DISPLAY
ctl="$build/tools/vntrcctl/vntrcctl"
demo="$build/demo/hmidemo"
server_pid() { tr -dc 0-9 < "$world/hmi/trace/.vntrc.serverLock" 2>/dev/null || true; }

"$demo" --name alarms --lines 0
"$demo" --name screens --lines 0
for flag in "! datasink: file" "! datasink: traceView" "! add: module name" "! add: timestamp" \
            "! add: threadId" "! add: processId" "! add: traceBit/traceLevel" \
            "! add: file/linenumber"; do
  "$ctl" set VNTrc "$flag" on >/dev/null
done
for module in Alarms Screens; do
  "$ctl" level "$module" 3 >/dev/null
  for bit in startup screens alarms; do "$ctl" set "$module" "$bit" on >/dev/null; done
done
"$ctl" on >/dev/null
"$demo" --name screens --lines 1 >/dev/null # the server starts and opens the view
for _ in $(seq 1 100); do [ -S "$world/hmi/trace/.vntrc.view" ] && break; sleep 0.1; done

mkdir -p "$(dirname "$reconnect")" "$(dirname "$marker")"
on_virtual_display \
  "$build/tools/vntrcview/vntrcview" --live --show-module Alarms \
  --screenshot "$reconnect" --screenshot-delay 9000 &
window_pid=$!
sleep 2
"$demo" --name screens --lines 4 >/dev/null
"$demo" --name alarms --lines 2 --alarms 4 >/dev/null
sleep 1
kill -KILL "$(server_pid)" # the window loses its view
sleep 2.5
# The next line starts a new server, which opens the view again.
"$demo" --name alarms --lines 2 --alarms 6 >/dev/null
sleep 1
"$demo" --name screens --lines 3 >/dev/null
wait "$window_pid"
window_pid=""
echo "wrote $reconnect"

trace="$world/hmi/log/vntrc/vntrc.out"
on_virtual_display \
  "$build/tools/vntrcview/vntrcview" --file "$trace" --show-module Alarms --screenshot "$marker"
echo "wrote $marker"
