#!/usr/bin/env bash
# The server's memory under the attack that once grew it past 1.8 GB: the forwarding
# queue at its largest (VN_TRC_FORWARD_QUEUE_SIZE=1048576 KiB), a syslog collector that
# accepts and never reads, the journal sink on (a journal that may not be there), the
# trace view on with 15 viewers that never read, and writers at full speed. Prints the
# server's peak and final resident set (VmHWM, VmRSS) and the lines it read.
#
#   bench/memory/run.sh [BUILD_DIR] [SERVER]   (defaults: build/qt6, its vntrcsvc)
#   LINES=400000 WRITERS=4 VIEWERS=15 BUDGET_MIB=256 bench/memory/run.sh
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/qt6}
server=${2:-$build/tools/vntrcsvc/vntrcsvc}
lines=${LINES:-400000}
writers=${WRITERS:-4}
viewers=${VIEWERS:-15}
budget=${BUDGET_MIB:-}
work=$(mktemp -d /tmp/vntrc-memory.XXXXXX)
cleanup() {
  [ -n "${collector:-}" ] && kill "$collector" 2>/dev/null
  [ -n "${holders:-}" ] && kill "$holders" 2>/dev/null
  [ -n "${spid:-}" ] && kill "$spid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/hmi/trace" "$work/hmi/etc" "$work/tmp"
chmod 0755 "$work/hmi/etc"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A collector that takes the connection and never reads from it.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
held = []
while True:
    c, _ = s.accept(); c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); held.append(c)
' "$port" &
collector=$!
printf '[config]\nVN_TRC_FILESIZE = 0\nVN_TRC_TRACE_VIEW_QUEUE_SIZE = 1000000\n' > "$work/hmi/trace/vntrccfg.ini"
{
  echo "VN_TRC_FORWARD_QUEUE_SIZE=1048576"
  echo "VN_TRC_SYSLOG_TARGET=tcp://127.0.0.1:$port"
  echo "VN_TRC_JOURNAL=1"
  echo "VN_TRC_TRACE_VIEW_WINDOW=0"
  [ -n "$budget" ] && echo "VN_TRC_MEMORY_BUDGET=$budget"
} > "$work/hmi/etc/vntrcsvc.conf"
chmod 0644 "$work/hmi/etc/vntrcsvc.conf"

export VN_HMI_DIRS="$work/hmi" TMPDIR="$work/tmp" VN_TRC_IPC_NAMESPACE="mem$$"
export DISPLAY= WAYLAND_DISPLAY=
"$server" -Quiet 2> "$work/server.log" &
spid=$!
for _ in $(seq 1 100); do [ -s "$work/hmi/trace/.vntrc.serverLock" ] && break; sleep 0.05; done
# Sinks: file (18) and trace view (19); line items off.
"$build/tests/server_probe" set-common $(printf '%x' $(( (1 << 18) | (1 << 19) ))) > /dev/null
for _ in $(seq 1 100); do [ -S "$work/hmi/trace/.vntrc.view" ] && break; sleep 0.05; done
# Viewers that connect and never read.
python3 -c '
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); c.connect(sys.argv[1]); held.append(c)
time.sleep(3600)
' "$work/hmi/trace/.vntrc.view" "$viewers" &
holders=$!
sleep 1

hwm() { awk '/VmHWM/ {print $2}' "/proc/$spid/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$spid/status"; }
start=$(date +%s.%N)
pids=()
for w in $(seq 1 "$writers"); do
  "$build/tests/server_writer" --tag "m$w" --lines "$lines" --length 200 > /dev/null &
  pids+=($!)
done
wait "${pids[@]}"
sleep 3
end=$(date +%s.%N)
printf 'server %s\n' "$server"
printf 'lines written: %d x %d of 200 bytes (%.0f MB) in %.1f s\n' "$writers" "$lines" \
  "$(echo "$writers * $lines * 200 / 1000000" | bc -l)" "$(echo "$end - $start" | bc -l)"
printf 'server peak RSS (VmHWM): %d MiB, now (VmRSS): %d MiB\n' $(( $(hwm) / 1024 )) $(( $(rss) / 1024 ))
file="$work/hmi/log/vntrc/vntrc.out"
printf 'trace file: %d lines, %d drop markers\n' "$(grep -c '^m[0-9]' "$file")" "$(grep -c 'LINES DROPPED' "$file")"
