#!/usr/bin/env bash
# The forwarding sinks against a local rsyslogd: 4 processes x 100,000 lines (the tests'
# forward_tracer: "pN I value|ERROR:0x5|detail", module, ids, file/line and level in
# the prefix) with the file sink on, and beside it, one at a time, the syslog sink to
# rsyslogd over RELP, TCP, UDP and a unix socket; then rsyslog's own logger sending the
# same number of lines over TCP and RELP-less UDP for comparison. Reports
#   - lines/s until every line is in the trace file (what the server sustains),
#   - lines/s until every line is in rsyslogd's output file (what the sink sustains),
#   - the trace server's CPU time (all its threads) per 10^6 lines, and as a multiple of
#     the file sink alone in the same run,
#   - lines missing in rsyslogd's file and lines the sink counted as dropped.
# rsyslogd runs in the foreground with its own configuration on 127.0.0.1.
#
#   bench/forward/run.sh [BUILD_DIR]      (needs vntrcsvc and the tests built)
#   ONLY='file-only|tcp' bench/forward/run.sh    some cases only (a regular expression)
#   LINES=N                               lines per process (100,000)
#   COMPARE=OTHER_BUILD_DIR               runs every case with that build's server too,
#                                         right after this one's (an A/B run in one go)
#   SERVER_WRAPPER='valgrind --tool=callgrind' runs the server under a command
#   PROFILE=DIR bench/forward/run.sh      also records the server with perf into
#                                         DIR/<case>.data (perf report -i ...); with
#                                         PERF_CALLGRAPH="--call-graph dwarf" whole stacks
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/forward/collector-lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-fwd.XXXXXX")
rs_pid=
cleanup() { [ -n "$rs_pid" ] && kill "$rs_pid" 2>/dev/null; wait 2>/dev/null; if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT
procs=4
lines=${LINES:-100000}
total=$((procs * lines))

command -v rsyslogd >/dev/null || [ -x /usr/sbin/rsyslogd ] || { echo "rsyslogd not installed"; exit 1; }
[ -x "$build/tests/server_probe" ] && [ -x "$build/tests/forward_tracer" ] \
  || { echo "build the tests first (server_probe, forward_tracer)"; exit 1; }
relp_port=$(freeport)
relp_input=
if ls /usr/lib/*/rsyslog/imrelp.so >/dev/null 2>&1; then
  relp_input="module(load=\"imrelp\")
input(type=\"imrelp\" address=\"127.0.0.1\" port=\"$relp_port\" maxDataSize=\"64k\")"
fi

port=$(freeport)
# tls:// with a CA and certificates made for this run (rsyslog-gnutls and openssl).
tls_input=
tls_port=
certs=$work/certs
if ls /usr/lib/*/rsyslog/lmnsd_gtls.so >/dev/null 2>&1 && command -v openssl >/dev/null; then
  tls_port=$(freeport)
  make_test_certs "$certs" "bench CA" && tls_input="input(type=\"imtcp\" address=\"127.0.0.1\" port=\"$tls_port\" streamDriver.name=\"gtls\"
      streamDriver.mode=\"1\" streamDriver.authMode=\"x509/certvalid\"
      streamDriver.CAFile=\"$certs/ca.pem\" streamDriver.CertFile=\"$certs/central.pem\"
      streamDriver.KeyFile=\"$certs/central.key\")"
fi
cat > "$work/rsyslog.conf" <<CONF
global(workDirectory="$work" maxMessageSize="64k")
module(load="imtcp")
module(load="imudp")
module(load="imuxsock" SysSock.Use="off")
input(type="imtcp" address="127.0.0.1" port="$port")
input(type="imudp" address="127.0.0.1" port="$port" rcvbufSize="16m")
input(type="imuxsock" Socket="$work/log.sock" UseSpecialParser="off" ParseHostname="on")
$relp_input
$tls_input
template(name="msgonly" type="string" string="%msg%\n")
if \$app-name != "rsyslogd" then action(type="omfile" file="$work/out.log" template="msgonly" asyncWriting="on" ioBufferSize="256k")
CONF
/usr/sbin/rsyslogd -n -f "$work/rsyslog.conf" -i "$work/rsyslogd.pid" &
rs_pid=$!
for _ in $(seq 1 100); do [ -S "$work/log.sock" ] && break; sleep 0.05; done

now() { date +%s.%N; }
lines_in() { [ -f "$1" ] && { grep -cE '(^| )p[0-9] [0-9]+ ' "$1" || true; } || echo 0; }
# Nanoseconds on the CPU of all the process's threads (finer than the clock ticks of
# /proc/PID/stat: the file sink alone takes a few ticks for the whole run).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'; }
# User and system clock ticks of the process.
ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }

run() { # name target
  [ -n "${ONLY:-}" ] && ! [[ $1 =~ ^($ONLY)$ ]] && return 0
  run_with "$build" "$1" "$2"
  [ -z "${COMPARE:-}" ] || run_with "$(cd "$COMPARE" && pwd)" "$1" "$2" "@compare"
}

run_with() { # build name target [label]
  local build=$1 label="$2${4:-}"
  shift
  local dir="$work/$1${3:-}"
  mkdir -p "$dir/hmi/trace" "$dir/hmi/etc" "$dir/tmp"
  chmod 0755 "$dir/hmi/etc"
  printf '[config]\nVN_TRC_FILESIZE = 0\n' > "$dir/hmi/trace/vntrccfg.ini"
  # Forwarding is read from the server's own file, never from the shared settings.
  printf 'VN_TRC_FORWARD_QUEUE_SIZE=262144\n' > "$dir/hmi/etc/vntrcsvc.conf"
  [ -n "$2" ] && printf 'VN_TRC_SYSLOG_TARGET=%s\n' "$2" >> "$dir/hmi/etc/vntrcsvc.conf"
  if [[ $2 == tls://* ]]; then
    printf 'VN_TRC_SYSLOG_TLS_CA=%s\nVN_TRC_SYSLOG_TLS_CERT=%s\nVN_TRC_SYSLOG_TLS_KEY=%s\nVN_TRC_SYSLOG_TLS_PEER=central.test\n' \
      "$certs/ca.pem" "$certs/station.pem" "$certs/station.key" >> "$dir/hmi/etc/vntrcsvc.conf"
  fi
  chmod 0644 "$dir/hmi/etc/vntrcsvc.conf"
  local file="$dir/hmi/log/vntrc/vntrc.out"
  : > "$work/out.log.mark"
  local before
  before=$(lines_in "$work/out.log")
  (
    export VN_HMI_DIRS="$dir/hmi" TMPDIR="$dir/tmp" VN_TRC_IPC_NAMESPACE="fwd$$$1${3:+c}"
    export PATH="$build/tools/vntrcsvc:$PATH"
    # file sink, with module, thread and process id, file/line and bit/level in the prefix
    "$build/tests/server_probe" set-common 43d00 >/dev/null 2>&1 || true
    ${SERVER_WRAPPER:-} "$build/tools/vntrcsvc/vntrcsvc" -Quiet 2>"$dir/server.err" &
    for _ in $(seq 1 100); do [ -s "$dir/hmi/trace/.vntrc.serverLock" ] && break; sleep 0.02; done
    local server
    server=$(tr -dc 0-9 < "$dir/hmi/trace/.vntrc.serverLock")
    local t0 c0 start fileEnd fwdEnd pids=()
    local perf_pid=
    if [ -n "${PROFILE:-}" ]; then
      mkdir -p "$PROFILE"
      perf ${PERF_COMMAND:-record -q ${PERF_CALLGRAPH:--g}} -p "$server" -o "$PROFILE/$1.data" >/dev/null 2>&1 & perf_pid=$!
      sleep 0.5
    fi
    c0=$(cpu_ns "$server")
    local t0_ticks
    t0_ticks=$(ticks "$server")
    start=$(now)
    for ((i = 0; i < procs; i++)); do
      "$build/tests/forward_tracer" --tag "p$i" --lines "$lines" >/dev/null & pids+=($!)
    done
    wait "${pids[@]}"
    for _ in $(seq 1 3000); do
      [ "$(lines_in "$file")" -ge "$total" ] && break
      sleep 0.01
    done
    fileEnd=$(now)
    fwdEnd=$fileEnd
    local got=0
    if [ -n "$2" ]; then
      local last=-1
      for _ in $(seq 1 3000); do
        got=$(( $(lines_in "$work/out.log") - before ))
        [ "$got" -ge "$total" ] && break
        # Stop once nothing arrives any more (UDP loses what rsyslogd had no room for).
        if [ "$got" = "$last" ]; then sleep 0.5; [ "$(( $(lines_in "$work/out.log") - before ))" = "$got" ] && break; fi
        last=$got
        sleep 0.02
      done
      fwdEnd=$(now)
    fi
    local c1
    c1=$(cpu_ns "$server")
    local t1_ticks split
    t1_ticks=$(ticks "$server")
    split=$(echo "$t0_ticks $t1_ticks" | awk -v hz="$(getconf CLK_TCK)" -v total="$total" \
      '{ printf "user %.2f, system %.2f", ($3 - $1) / hz / (total / 1e6), ($4 - $2) / hz / (total / 1e6) }')
    [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; }
    kill -TERM "$server"
    while kill -0 "$server" 2>/dev/null; do sleep 0.02; done
    local dropped
    dropped=$( (grep -o 'LINES DROPPED BY THE syslog SINK' "$work/out.log" 2>/dev/null || true) | wc -l)
    local cpu_s per_million ratio=
    cpu_s=$(awk -v c="$((c1 - c0))" 'BEGIN { printf "%.4f", c / 1e9 }')
    per_million=$(awk -v c="$cpu_s" -v total="$total" 'BEGIN { printf "%.3f", c / (total / 1e6) }')
    if [ "$1" = file-only ]; then
      echo "$per_million" > "$work/file-cpu${3:-}"
    elif [ -s "$work/file-cpu${3:-}" ]; then
      ratio=$(awk -v a="$per_million" -v b="$(cat "$work/file-cpu${3:-}")" 'BEGIN { if (b > 0) printf " (%.1fx the file sink)", a / b }')
    fi
    awk -v name="$label" -v s="$start" -v f="$fileEnd" -v w="$fwdEnd" -v cpu="$per_million" -v ratio="$ratio" -v cpusplit="$split" \
        -v got="$got" -v total="$total" -v fwd="${2:+1}" -v markers="$dropped" 'BEGIN {
      printf "%-20s file %9.0f lines/s", name, total / (f - s);
      if (fwd) printf "   forwarded %9.0f lines/s  missing %d  drop markers %d", got / (w - s), total - got, markers;
      else printf "%56s", "";
      printf "   server CPU %.3f s / 10^6 lines%s (%s)\n", cpu, ratio, cpusplit;
    }'
  )
}

echo "$procs processes x $lines lines (forward_tracer), file sink on; rsyslogd on 127.0.0.1; $(uptime)"
run file-only ""
[ -n "$relp_input" ] && run relp "relp://127.0.0.1:$relp_port"
run tcp "tcp://127.0.0.1:$port"
[ -n "$tls_input" ] && run tls "tls://127.0.0.1:$tls_port"
run udp "udp://127.0.0.1:$port"
run unix "unix:$work/log.sock"

# rsyslog's own logger into the same collector, the same number of lines from a file.
if command -v logger >/dev/null && { [ -z "${ONLY:-}" ] || [[ logger =~ ^($ONLY)$ ]]; }; then
  awk -v n="$total" 'BEGIN { for (i = 0; i < n; ++i) printf "p%d %d value\n", i % 4, i }' > "$work/lines.txt"
  for proto in tcp udp; do
    before=$(lines_in "$work/out.log")
    start=$(now)
    flag=--tcp
    [ "$proto" = udp ] && flag=--udp
    logger $flag --rfc5424 --octet-count -n 127.0.0.1 -P "$port" -t bench -f "$work/lines.txt" 2>/dev/null || true
    last=-1
    for _ in $(seq 1 3000); do
      got=$(( $(lines_in "$work/out.log") - before ))
      [ "$got" -ge "$total" ] && break
      if [ "$got" = "$last" ]; then sleep 0.5; [ "$(( $(lines_in "$work/out.log") - before ))" = "$got" ] && break; fi
      last=$got
      sleep 0.02
    done
    end=$(now)
    awk -v name="logger-$proto" -v s="$start" -v e="$end" -v got="$got" -v total="$total" 'BEGIN {
      printf "%-12s forwarded %9.0f lines/s  missing %d\n", name, got / (e - s), total - got }'
  done
fi
