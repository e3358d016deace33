#!/usr/bin/env bash
# The forwarding faults, per transport: the real trace server forwards the lines of four
# tracing processes (the tests' forward_tracer, "pN I value|ERROR:0x5|detail") to a real
# rsyslogd on 127.0.0.1 that this script starts, while the collector is disturbed:
#
#   stall    the collector accepts but stops reading (SIGSTOP) for STALL_S seconds, then
#            goes on (SIGCONT); default socket buffers
#   stop     SIGSTOP for STOP_S seconds, then SIGKILL and a new start
#   queue    the collector is stopped; while it is away VN_TRC_FORWARD_QUEUE_SIZE is
#            changed (down to QUEUE_SMALL_KIB, then back); then it starts again
#   restart  the collector is stopped cleanly and started again RESTARTS times
#
# for each of the transports tcp://, relp://, relp+tls:// and tls://. Each line says
# where it came from ("pN I"): delivered counts the distinct lines in rsyslogd's file,
# arrived twice those found more than once, marked the sum of the drop markers'
# dropped="N" (a marker sent again after a break, same instance and sequenceId, counted
# once; plus the lines the server counted on its standard error at its end, when the
# collector was away), lost unmarked = traced - delivered - marked.
#
#   bench/forward/faults.sh [BUILD_DIR]       (needs vntrcsvc, vntrcctl and the tests built)
#
# Settings (environment): LINES (400000: lines per case, over 4 processes), QUEUE_LINES
# (160000: lines of the queue case), STALL_S (25), STOP_S (20), RESTARTS (5), PACE_US
# (200: pause of each process after a line), QUEUE_KIB (the forwarding queue; empty:
# the server's default), TIMEOUT_S (VN_TRC_SYSLOG_TIMEOUT; empty: the default),
# TRANSPORTS ("tcp relp relp+tls tls"), CASES ("stall stop queue restart"), KEEP (set:
# keep the collector's files and the servers' messages).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/forward/collector-lib.sh"
build=$(cd "${1:-$root/build}" && pwd)
LINES=${LINES:-400000}
QUEUE_LINES=${QUEUE_LINES:-160000}
STALL_S=${STALL_S:-25}
STOP_S=${STOP_S:-20}
RESTARTS=${RESTARTS:-5}
PACE_US=${PACE_US:-200}
QUEUE_KIB=${QUEUE_KIB:-}
QUEUE_SMALL_KIB=${QUEUE_SMALL_KIB:-1024}
TIMEOUT_S=${TIMEOUT_S:-}
TRANSPORTS=${TRANSPORTS:-tcp relp relp+tls tls}
CASES=${CASES:-stall stop queue restart}
procs=4

rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
[ -x "$rsyslogd" ] || { echo "faults.sh: rsyslogd is not installed (Debian package rsyslog)" >&2; exit 1; }
for m in imrelp lmnsd_gtls; do
  ls /usr/lib/*/rsyslog/$m.so >/dev/null 2>&1 \
    || { echo "faults.sh: rsyslog's $m is missing (Debian packages rsyslog-relp, rsyslog-gnutls)" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "faults.sh: openssl is needed for the test certificates" >&2; exit 1; }
svc=$build/tools/vntrcsvc/vntrcsvc
ctl=$build/tools/vntrcctl/vntrcctl
tracer=$build/tests/forward_tracer
probe=$build/tests/server_probe
for p in "$svc" "$ctl" "$tracer" "$probe"; do
  [ -x "$p" ] || { echo "faults.sh: $p is missing; build the project and its tests first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-faults.XXXXXX")
rs_pid=
svc_pid=
cleanup() {
  [ -n "$rs_pid" ] && { kill -CONT "$rs_pid"; kill -KILL "$rs_pid"; } 2>/dev/null
  [ -n "$svc_pid" ] && kill -KILL "$svc_pid" 2>/dev/null
  wait 2>/dev/null
  if [ -n "${KEEP:-}" ]; then echo "faults.sh: the files stay in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
count_lines() { if [ -f "$1" ]; then wc -l < "$1"; else echo 0; fi; }

# A CA, the collector's certificate (central.test) and the station's, for this run only.
certs=$work/certs
make_test_certs "$certs" "faults CA" || { echo "faults.sh: openssl could not make the certificates" >&2; exit 1; }

# rsyslogd for one case: plain TCP, TCP with TLS, RELP and RELP with TLS, each on a port
# of its own; every message with its structured data into out.log. A direct main queue:
# a message is in the file before rsyslogd takes (and acknowledges) the next.
write_conf() { # dir
  local d=$1
  tcp_port=$(freeport) tls_port=$(freeport) relp_port=$(freeport) relptls_port=$(freeport)
  cat > "$d/rsyslog.conf" <<CONF
global(workDirectory="$d" maxMessageSize="64k")
main_queue(queue.type="Direct")
module(load="imtcp")
module(load="imrelp")
input(type="imtcp" address="127.0.0.1" port="$tcp_port")
input(type="imtcp" address="127.0.0.1" port="$tls_port" streamDriver.name="gtls"
      streamDriver.mode="1" streamDriver.authMode="x509/certvalid"
      streamDriver.CAFile="$certs/ca.pem" streamDriver.CertFile="$certs/central.pem"
      streamDriver.KeyFile="$certs/central.key")
input(type="imrelp" address="127.0.0.1" port="$relp_port" maxDataSize="64k")
input(type="imrelp" address="127.0.0.1" port="$relptls_port" maxDataSize="64k" tls="on"
      tls.caCert="$certs/ca.pem" tls.myCert="$certs/central.pem"
      tls.myPrivKey="$certs/central.key" tls.authMode="certvalid")
template(name="sdmsg" type="string" string="%structured-data% %msg%\n")
if \$app-name != "rsyslogd" then action(type="omfile" file="$d/out.log" template="sdmsg")
CONF
}

rs_start() { # dir
  "$rsyslogd" -n -f "$1/rsyslog.conf" -i "$1/rsyslogd.pid" 2>>"$1/rsyslogd.err" &
  rs_pid=$!
  for _ in $(seq 1 200); do
    listening "$tcp_port" && listening "$tls_port" && listening "$relp_port" \
      && listening "$relptls_port" && return 0
    sleep 0.05
  done
  echo "faults.sh: rsyslogd did not start (see $1/rsyslogd.err)" >&2
  return 1
}

rs_stop() { # signal
  [ -n "$rs_pid" ] || return 0
  kill -CONT "$rs_pid" 2>/dev/null || true
  kill "-$1" "$rs_pid" 2>/dev/null || true
  wait "$rs_pid" 2>/dev/null || true
  rs_pid=
}

# delivered, twice and marked in rsyslogd's file.
account() { # file
  awk '
    match($0, /dropped="[0-9]+"/) {
      n = substr($0, RSTART + 9, RLENGTH - 10)
      # A marker sent again after a break is the same message: count it once.
      id = ""
      if (match($0, /instance="[0-9a-f]+"/)) id = substr($0, RSTART, RLENGTH)
      if (match($0, /sequenceId="[0-9]+"/)) id = id substr($0, RSTART, RLENGTH)
      if (!(id in marker)) { marker[id] = 1; marked += n }
      next
    }
    match($0, /\] p[0-9]+ [0-9]+ /) {
      key = substr($0, RSTART + 2, RLENGTH - 3)
      if (seen[key]++ == 0) delivered++; else if (seen[key] == 2) twice++
    }
    END { printf "%d %d %d\n", delivered, twice, marked }' "$1" 2>/dev/null || echo "0 0 0"
}

run_case() { # transport case
  local transport=$1 kind=$2 dir="$work/$1-$2"
  local lines=$LINES
  [ "$kind" = queue ] && lines=$QUEUE_LINES
  mkdir -p "$dir/hmi/trace" "$dir/hmi/etc" "$dir/tmp"
  chmod 0755 "$dir/hmi/etc"
  write_conf "$dir"
  local target
  case $transport in
    tcp) target="tcp://127.0.0.1:$tcp_port" ;;
    tls) target="tls://127.0.0.1:$tls_port" ;;
    relp) target="relp://127.0.0.1:$relp_port" ;;
    relp+tls) target="relp+tls://127.0.0.1:$relptls_port" ;;
  esac
  {
    echo "VN_TRC_SYSLOG_TARGET=$target"
    echo "VN_TRC_SYSLOG_TLS_CA=$certs/ca.pem"
    echo "VN_TRC_SYSLOG_TLS_CERT=$certs/station.pem"
    echo "VN_TRC_SYSLOG_TLS_KEY=$certs/station.key"
    echo "VN_TRC_SYSLOG_TLS_PEER=central.test"
    [ -n "$QUEUE_KIB" ] && echo "VN_TRC_FORWARD_QUEUE_SIZE=$QUEUE_KIB"
    [ -n "$TIMEOUT_S" ] && echo "VN_TRC_SYSLOG_TIMEOUT=$TIMEOUT_S"
  } > "$dir/hmi/etc/vntrcsvc.conf"
  chmod 0644 "$dir/hmi/etc/vntrcsvc.conf"
  printf '[config]\nVN_TRC_FILESIZE = 0\n' > "$dir/hmi/trace/vntrccfg.ini"
  rs_start "$dir"

  export VN_HMI_DIRS="$dir/hmi" TMPDIR="$dir/tmp" VN_TRC_IPC_NAMESPACE="flt$$${transport//+/}$kind"
  export PATH="$build/tools/vntrcsvc:$PATH"
  # module, thread and process id, file/line and bit/level in the prefix; the file sink on
  "$probe" set-common 43d00 >/dev/null 2>&1 || true
  "$svc" -Quiet 2>"$dir/server.err" &
  svc_pid=$!
  for _ in $(seq 1 200); do [ -s "$dir/hmi/trace/.vntrc.serverLock" ] && break; sleep 0.02; done

  local pids=() i
  for ((i = 0; i < procs; i++)); do
    "$tracer" --tag "p$i" --lines "$((lines / procs))" --pause-us "$PACE_US" > "$dir/tracer$i.out" &
    pids+=($!)
  done
  # The fault, once lines flow.
  for _ in $(seq 1 200); do [ "$(count_lines "$dir/out.log")" -ge 2000 ] && break; sleep 0.05; done
  case $kind in
    stall)
      kill -STOP "$rs_pid"; sleep "$STALL_S"; kill -CONT "$rs_pid" ;;
    stop)
      kill -STOP "$rs_pid"; sleep "$STOP_S"; rs_stop KILL; sleep 0.5; rs_start "$dir" ;;
    queue)
      rs_stop TERM; sleep 2
      "$ctl" settings set VN_TRC_FORWARD_QUEUE_SIZE "$QUEUE_SMALL_KIB" >/dev/null
      sleep 2
      "$ctl" settings set VN_TRC_FORWARD_QUEUE_SIZE "${QUEUE_KIB:-16384}" >/dev/null
      sleep 1; rs_start "$dir" ;;
    restart)
      for ((i = 0; i < RESTARTS; i++)); do rs_stop TERM; sleep 0.5; rs_start "$dir"; sleep 1.5; done ;;
  esac
  wait "${pids[@]}"
  local traced
  traced=$(cat "$dir"/tracer*.out | awk '/^traced /{ n += $2 } END { print n + 0 }')
  # Until every line is delivered or marked, or nothing comes for 10 s.
  local last="" same=0 got
  while :; do
    got=$(account "$dir/out.log")
    read -r d _ m <<<"$got"
    [ $((d + m)) -ge "$traced" ] && break
    if [ "$got" = "$last" ]; then same=$((same + 1)); [ "$same" -ge 20 ] && break; else same=0; fi
    last=$got
    sleep 0.5
  done
  # The server ends: what its sink holds goes out or is marked.
  kill -TERM "$svc_pid"; wait "$svc_pid" 2>/dev/null || true; svc_pid=
  sleep 1
  rs_stop TERM
  read -r d t m <<<"$(account "$dir/out.log")"
  # Lines the sink could not forward before its end are counted on its standard error
  # (and in the debug file) when the collector was away: marked too.
  local atEnd
  atEnd=$(sed -n 's/.*sink: \([0-9]*\) lines could not be forwarded before the end.*/\1/p' \
    "$dir/server.err" | awk '{ n += $1 } END { print n + 0 }')
  m=$((m + atEnd))
  printf '%s|%s|%d|%d|%d|%d|%d\n' "$transport" "$kind" "$traced" "$d" "$m" "$t" "$((traced - d - m))" \
    | tee -a "$work/results" >&2
  unset VN_HMI_DIRS TMPDIR VN_TRC_IPC_NAMESPACE
}

label() {
  case $1 in
    stall) echo "collector accepts but stops reading ${STALL_S} s" ;;
    stop) echo "collector SIGSTOP ${STOP_S} s, then killed and started" ;;
    queue) echo "\`VN_TRC_FORWARD_QUEUE_SIZE\` changed while the collector is down" ;;
    restart) echo "collector restarted ${RESTARTS}x" ;;
  esac
}

: > "$work/results"
echo "faults.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs, $(uname -r)"
for transport in $TRANSPORTS; do
  for kind in $CASES; do
    echo "  $transport: $kind ... ($(date -u +%H:%M:%S), load $(cut -d' ' -f1 /proc/loadavg))" >&2
    run_case "$transport" "$kind"
  done
done
echo "faults.sh: done $(date -u '+%H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
for transport in $TRANSPORTS; do
  echo
  echo "$transport://"
  echo
  echo "| Case | traced | delivered | marked | arrived twice | lost unmarked |"
  echo "|---|---|---|---|---|---|"
  grep "^$transport|" "$work/results" | while IFS='|' read -r _ kind tr d m t l; do
    printf '| %s | %s | %s | %s | %s | %s |\n' "$(label "$kind")" "$tr" "$d" "$m" "$t" "$l"
  done
done
