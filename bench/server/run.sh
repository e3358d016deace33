#!/usr/bin/env bash
# End-to-end comparison of the trace path, every figure from the same run: writers trace
# through the real trace server (vntrcsvc) into the trace file; beside them LTTng-UST's
# tracef into a session that writes to disk, spdlog's synchronous file logger, and the
# limit program (snprintf + one shared atomic add + a copy). Each workload runs
# REPS times (default 3), the peers interleaved, and the medians are printed as one
# table per workload with the ratio to its goal.
#
# Placement: the writer hands every line to the server on another CPU, so the figures
# depend on where the two run. Before every workload the script measures the cache-line
# round trip from the first allowed CPU to each other one and pins the writers and the
# server to the closest ones; one reference run puts the server on the farthest CPU.
#
#   bench/server/run.sh [BUILD_DIR]      (default build/bench; configured and built here)
#   REPS=5 bench/server/run.sh           more repetitions
#   ONLY='noprefix|bytes400' bench/server/run.sh   only the workloads that match
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
reps=${REPS:-3}
only=${ONLY:-.*}

# The LTTng-UST peer: Debian's packages, for the benchmark only (babeltrace2 reads its
# traces back to count the intact lines).
lttng_packages=(liblttng-ust-dev lttng-tools babeltrace2)
missing=()
for p in "${lttng_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    echo "could not install ${missing[*]}: the LTTng peer is skipped"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVNTRC_BUILD_BENCH=ON -DVNTRC_BUILD_TESTS=OFF >/dev/null || exit 1
targets=(vntrcsvc bench_vntrc bench_spdlog bench_pingpong)
command -v lttng >/dev/null && pkg-config --exists lttng-ust && targets+=(bench_tracef)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null || exit 1
bin=$build/bench
svc=$build/tools/vntrcsvc/vntrcsvc
have_lttng=0
[ -x "$bin/bench_tracef" ] && have_lttng=1
have_babeltrace=0
command -v babeltrace2 >/dev/null && have_babeltrace=1

# Under the build directory: nothing else cleans it up behind our back.
work=$(mktemp -d "$build/e2e-run.XXXXXX")
results=$build/e2e-results.txt
: >"$results"
sessiond=
cleanup() {
  [ -n "$sessiond" ] && kill -TERM "$sessiond" 2>/dev/null && wait "$sessiond" 2>/dev/null
  [ -f "$work/lttng-stop.log" ] && grep -i warn "$work/lttng-stop.log" | sort | uniq -c | head -5
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
filler() { awk -v n="$(($1 - 18))" 'BEGIN { for (i = 0; i < n; i++) printf "%c", 97 + i % 26 }'; }

# --- placement ------------------------------------------------------------------------
allowed=($(taskset -c -p $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }'))
base=${allowed[0]}
# Sets close (CPUs by round trip from base, base first) and far (the farthest).
place() {
  local ranked
  ranked=$(for c in "${allowed[@]:1}"; do echo "$("$bin/bench_pingpong" "$base" "$c" 20000) $c"; done | sort -n)
  close=("$base" $(echo "$ranked" | awk '{ print $2 }'))
  far=$(echo "$ranked" | tail -n 1 | awk '{ print $2 }')
  nearest_rtt=$(echo "$ranked" | head -n 1 | awk '{ print $1 }')
  farthest_rtt=$(echo "$ranked" | tail -n 1 | awk '{ print $1 }')
  echo "placement: round trip from CPU $base: nearest $nearest_rtt ns (CPU ${close[1]}), farthest $farthest_rtt ns (CPU $far)"
}
# The first n CPUs of close as a taskset list; the server gets the two after them: its
# reading thread and the file sink's writing thread each need a CPU, as LTTng's session
# and consumer daemons (which run wherever the kernel puts them) have theirs.
writer_cpus() { local IFS=,; echo "${close[*]:0:$1}"; }
server_cpus() { echo "${close[$1]:-${close[-2]}},${close[$1 + 1]:-${close[-1]}}"; }

result() { echo "$*" >>"$results"; echo "result: $*"; }
mean_ns() { awk '{ s += $2; n++ } END { if (n) printf "%.1f", s / n }' "$@"; }
# The writers' CPU while they write (lines_cpu_s; cpu_s, with the start-up, from writers
# that do not report it).
sum_cpu() { awk '{ s += (NF >= 12 ? $12 : $4) } END { printf "%.3f", s }' "$@"; }
max_allocs() { awk 'BEGIN { m = 0 } { if ($6 > m) m = $6 } END { printf "%.6f", m }' "$@"; }
# CPU nanoseconds (user + system, exact: the scheduler's run time, not clock ticks) of a
# process's threads: all of them, the one with id tid, or those named name.
proc_ns() { # pid [tid|name]
  local t sum=0 ns rest
  for t in /proc/$1/task/*; do
    if [[ ${2:-} =~ ^[0-9]+$ ]]; then [ "${t##*/}" = "$2" ] || continue
    elif [ -n "${2:-}" ]; then [ "$(cat "$t/comm" 2>/dev/null)" = "$2" ] || continue; fi
    read -r ns rest <"$t/schedstat" 2>/dev/null && sum=$((sum + ns))
  done
  echo "$sum"
}
# The server's CPU as "all reader file-sink" in ns.
server_ns() { echo "$(proc_ns "$1") $(proc_ns "$1" "$1") $(proc_ns "$1" "sink file")"; }
# Seconds of CPU between two server_ns readings, field by field.
cpu_between() { # "before" "after"
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " "); for (i = 1; i <= n; i++) printf "%s%.3f", (i > 1 ? " " : ""), (y[i] - x[i]) / 1e9 }'
}

# Lines of the expected form (after any prefix), lost markers, others (torn).
count_lines() { # file bytes
  local text
  text=$(filler "$2")
  awk -v want="value 12345 text $text" '
    index($0, want) && substr($0, length($0) - length(want) + 1) == want { ok++; next }
    /^>>>> .*<<<<$/ || /^ >>> INCOMPLETE TRACE HERE <<<$/ { markers++; next }
    { torn++ }
    END { printf "%d %d %d\n", ok, markers, torn }' "$1"
}

# --- one run of each peer -------------------------------------------------------------

# VnTrc through the real server. Prints and records: workload peer ns/line lines/s lost
# markers torn server-cpu writer-cpu allocs/line reader-cpu file-sink-cpu. The server's
# CPU counts from the writers' start to the file's last growth; the writers' from the
# start of their writing threads to their end.
run_vntrc() { # workload procs threads lines bytes prefix(0/1) server(near/far/none)
  [[ $1 =~ ^($only)$ ]] || return 0
  local wl=$1 procs=$2 threads=$3 lines=$4 bytes=$5 prefix=$6 where=$7
  local dir=$work/v$RANDOM$RANDOM
  mkdir -p "$dir/hmi/trace" "$dir/tmp"
  printf '[config]\nVN_TRC_FILESIZE = 0\n' >"$dir/hmi/trace/vntrccfg.ini"
  local file=$dir/hmi/log/vntrc/vntrc.out total=$((procs * threads * lines))
  local ncpu=$((procs * threads)) scpu spid=
  ((ncpu > ${#close[@]} - 2)) && ncpu=$((${#close[@]} - 2))
  scpu=$(server_cpus "$ncpu")
  [ "$where" = far ] && scpu=$far
  (
    export VN_HMI_DIRS=$dir/hmi TMPDIR=$dir/tmp VN_TRC_IPC_NAMESPACE=e2e$$x$RANDOM
    if [ "$where" = none ]; then
      export PATH=/usr/bin:/bin
    else
      export PATH=$(dirname "$svc"):$PATH
      taskset -c "$scpu" "$svc" -Quiet >/dev/null 2>&1 &
      spid=$!
      for _ in $(seq 1 100); do
        [ -s "$dir/hmi/trace/.vntrc.serverLock" ] && break
        sleep 0.02
      done
    fi
    local start end pids=() p before=
    # The server's CPU counts from here: its start-up is not part of the lines' cost.
    [ -n "$spid" ] && before=$(server_ns "$spid")
    start=$(now)
    for ((p = 0; p < procs; p++)); do
      taskset -c "$(writer_cpus "$ncpu")" "$bin/bench_vntrc" vntrc "$threads" "$lines" "$bytes" \
        $([ "$prefix" = 1 ] && echo prefix) >"$dir/out.$p" 2>/dev/null &
      pids+=($!)
    done
    wait "${pids[@]}"
    end=$(now)
    local scpu_s=0 rcpu_s=0 fcpu_s=0
    if [ -n "$spid" ]; then
      # Until the file stops growing (or holds every line): the time of its last growth,
      # and the server's CPU then (what it spends while nothing comes is not the lines').
      local want=$((total * bytes)) size last=-1 still=0 after
      for _ in $(seq 1 600); do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        if [ "$size" != "$last" ]; then last=$size; end=$(now); after=$(server_ns "$spid"); still=0; else still=$((still + 1)); fi
        { [ "$prefix" = 0 ] && [ "$size" -ge "$want" ]; } && break
        [ $still -ge 10 ] && break
        sleep 0.05
      done
      # All threads; the reader (the server's main thread); the file sink's thread.
      read -r scpu_s rcpu_s fcpu_s < <(cpu_between "$before" "$after")
      kill -TERM "$spid" 2>/dev/null
      wait "$spid" 2>/dev/null
    fi
    local ok=0 markers=0 torn=0
    [ -n "$spid" ] && [ -f "$file" ] && read -r ok markers torn < <(count_lines "$file" "$bytes")
    local secs ns
    secs=$(echo "$end - $start" | bc)
    ns=$(mean_ns "$dir"/out.*)
    result "$wl vntrc $ns $(awk -v ok="$ok" -v s="$secs" 'BEGIN { printf "%.0f", ok / s }') $((total - ok)) $markers $torn $scpu_s $(sum_cpu "$dir"/out.*) $(max_allocs "$dir"/out.*) $rcpu_s $fcpu_s"
  )
}

run_limit() { # workload threads lines bytes
  [[ $1 =~ ^($only)$ ]] || return 0
  local out=$work/limit.$RANDOM
  taskset -c "$(writer_cpus "$2")" "$bin/bench_vntrc" limit "$2" "$3" "$4" >"$out"
  result "$1 limit $(mean_ns "$out") $(awk -v t="$2" '{ printf "%.0f", t * 1e9 / $2 }' "$out") 0 0 0 0 $(sum_cpu "$out") $(max_allocs "$out")"
}

# The same-format limit: the ring's protocol without the library, into shared memory that
# a reader process drains in batches (bench_vntrc ringlimit).
run_ringlimit() { # workload threads lines bytes
  [[ $1 =~ ^($only)$ ]] || return 0
  local out=$work/ringlimit.$RANDOM start end
  start=$(now)
  taskset -c "$(writer_cpus "$(($2 + 1))")" "$bin/bench_vntrc" ringlimit "$2" "$3" "$4" >"$out"
  end=$(now)
  result "$1 ringlimit $(mean_ns "$out") $(awk -v n="$(($2 * $3))" -v s="$(echo "$end - $start" | bc)" 'BEGIN { printf "%.0f", n / s }') 0 0 0 0 $(sum_cpu "$out") $(max_allocs "$out")"
}

run_spdlog() { # workload procs threads lines bytes prefix
  [[ $1 =~ ^($only)$ ]] || return 0
  local dir=$work/s$RANDOM$RANDOM
  mkdir -p "$dir"
  local file=$dir/spdlog.log total=$(($2 * $3 * $4)) start end pids=() p
  start=$(now)
  for ((p = 0; p < $2; p++)); do
    taskset -c "$(writer_cpus $(($2 * $3)))" "$bin/bench_spdlog" "$3" "$4" "$5" "$file" \
      $([ "$6" = 1 ] && echo prefix) >"$dir/out.$p" &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(now)
  local ok markers torn
  read -r ok markers torn < <(count_lines "$file" "$5")
  result "$1 spdlog $(mean_ns "$dir"/out.*) $(awk -v ok="$ok" -v s="$(echo "$end - $start" | bc)" 'BEGIN { printf "%.0f", ok / s }') $((total - ok)) 0 $torn 0 $(sum_cpu "$dir"/out.*) $(max_allocs "$dir"/out.*)"
  rm -rf "$dir"
}

run_tracef() { # workload procs threads lines bytes
  [[ $1 =~ ^($only)$ ]] || return 0
  ((have_lttng)) || return 0
  local dir=$work/t$RANDOM$RANDOM session=e2e$$x$RANDOM
  mkdir -p "$dir"
  local total=$(($2 * $3 * $4)) start end pids=() p
  lttng create "$session" --output="$dir/trace" >/dev/null 2>&1 || return 0
  lttng enable-event --session="$session" -u 'lttng_ust_tracef:*' >/dev/null 2>&1
  lttng start "$session" >/dev/null 2>&1
  start=$(now)
  for ((p = 0; p < $2; p++)); do
    taskset -c "$(writer_cpus $(($2 * $3)))" "$bin/bench_tracef" "$3" "$4" "$5" >"$dir/out.$p" &
    pids+=($!)
  done
  wait "${pids[@]}"
  local stop discarded
  stop=$(lttng stop "$session" 2>&1)
  end=$(now)
  echo "$stop" >>"$work/lttng-stop.log"
  discarded=$(echo "$stop" | grep -oE '[0-9]+ events? (were|was) discarded' | awk '{ s += $1 } END { printf "%d", s }')
  # A count beyond the lines written is no count: report none.
  ((discarded >= 0 && discarded <= total)) 2>/dev/null || discarded=0
  lttng destroy "$session" >/dev/null 2>&1
  # Intact lines as for the other peers: the events in the trace with the whole message
  # (the discarded count of `lttng stop` leaves out lost packets). Without babeltrace2,
  # every event not reported discarded counts.
  local ok=$((total - discarded)) torn=0
  if ((have_babeltrace)); then
    read -r ok torn < <(babeltrace2 "$dir/trace" 2>/dev/null | awk -v want="msg = \"value 12345 text $(filler "$5")\"" '
      /lttng_ust_tracef:event/ { if (index($0, want)) ok++; else torn++ }
      END { printf "%d %d\n", ok, torn }')
  fi
  result "$1 tracef $(mean_ns "$dir"/out.*) $(awk -v ok="$ok" -v s="$(echo "$end - $start" | bc)" 'BEGIN { printf "%.0f", ok / s }') $((total - ok)) 0 $torn 0 $(sum_cpu "$dir"/out.*) $(max_allocs "$dir"/out.*)"
  rm -rf "$dir"
}

# --- the workloads --------------------------------------------------------------------
if ((have_lttng)); then
  if ! lttng list >/dev/null 2>&1; then
    lttng-sessiond >/dev/null 2>&1 &
    sessiond=$!
    for _ in $(seq 1 100); do lttng list >/dev/null 2>&1 && break; sleep 0.05; done
  fi
fi

echo "VnTrc end-to-end comparison, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $reps repetitions"
for ((rep = 1; rep <= reps; rep++)); do
  echo "-- repetition $rep"
  place
  run_vntrc noprefix 1 1 1000000 80 0 near
  run_tracef noprefix 1 1 1000000 80
  run_limit noprefix 1 1000000 80
  run_ringlimit noprefix 1 1000000 80
  run_vntrc prefix 1 1 1000000 80 1 near
  run_spdlog prefix 1 1 1000000 80 1
  place
  run_vntrc procs4 4 1 250000 80 0 near
  run_tracef procs4 4 1 250000 80
  run_spdlog procs4 4 1 250000 80 0
  run_vntrc procs16 16 1 62500 80 0 near
  place
  run_vntrc threads4 1 4 250000 80 0 near
  run_tracef threads4 1 4 250000 80
  run_limit threads4 4 250000 80
  run_ringlimit threads4 4 250000 80
  run_vntrc threads8 1 8 125000 80 0 near
  run_tracef threads8 1 8 125000 80
  run_limit threads8 8 125000 80
  run_ringlimit threads8 8 125000 80
  place
  run_vntrc bytes400 1 1 250000 400 0 near
  run_tracef bytes400 1 1 250000 400
  run_limit bytes400 1 250000 400
  run_vntrc bytes4000 1 1 20000 4000 0 near
  run_tracef bytes4000 1 1 20000 4000
  run_limit bytes4000 1 20000 4000
  run_vntrc noserver 1 1 100000 80 0 none
done
place
run_vntrc crossdomain 1 1 1000000 80 0 far

# --- the tables: medians per workload and peer ----------------------------------------
echo
awk '
  function median(key,   n, i, j, t, v) {
    n = split(vals[key], v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    for (f = 3; f <= 12; f++) vals[$1 " " $2 " " f] = vals[$1 " " $2 " " f] " " $f
    # 13: server CPU over writers CPU, of one run
    if ($9 > 0) vals[$1 " " $2 " " 13] = vals[$1 " " $2 " " 13] " " $8 / $9
    seen[$1 " " $2] = 1
    rep = ++reps[$1 " " $2]
    for (f = 3; f <= 12; f++) byRep[$1 " " $2 " " rep " " f] = $f
  }
  # The median over the repetitions of the ratio a / b within each: the two runs of
  # one repetition follow each other within seconds, while the speed of the CPU itself
  # on these virtual machines changes from one repetition to the next.
  function repRatio(w, a, b, f,   n, k, list, x, y) {
    n = reps[w " " a] < reps[w " " b] ? reps[w " " a] : reps[w " " b]
    list = ""
    for (k = 1; k <= n; k++) {
      x = byRep[w " " a " " k " " f]; y = byRep[w " " b " " k " " f]
      if (y > 0) list = list " " x / y
    }
    if (list == "") return "n/a"
    vals["ratio " w " " a " " b " " f] = list
    return sprintf("%.2f", median("ratio " w " " a " " b " " f))
  }
  function m(w, p, f) { return ((w " " p) in seen) ? median(w " " p " " f) : "" }
  function perIntact(w, p, total,   lost) {
    if (!((w " " p) in seen)) return ""
    lost = m(w, p, 5)
    return lost < total ? m(w, p, 3) * total / (total - lost) : ""
  }
  function ratio(a, b) { return (a != "" && b != "" && b > 0) ? sprintf("%.2f", a / b) : "n/a" }
  function row(w, p) {
    if (!((w " " p) in seen)) return
    printf "| %s | %.0f | %.2f M | %d | %d | %d | %.3f | %.3f | %.3f | %.3f | %.6f |\n", p, m(w, p, 3), m(w, p, 4) / 1e6,
      m(w, p, 5), m(w, p, 6), m(w, p, 7), m(w, p, 8), m(w, p, 11), m(w, p, 12), m(w, p, 9), m(w, p, 10)
  }
  function table(w, title,   p) {
    print "### " title
    print ""
    print "| peer | writer ns/line | lines/s | lost | markers | torn | server CPU s | reader CPU s | file sink CPU s | writers CPU s | allocs/line |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    row(w, "vntrc"); row(w, "tracef"); row(w, "spdlog"); row(w, "ringlimit"); row(w, "limit")
    print ""
  }
  function goal(text, value, target, better) {
    met = value == "n/a" ? "n/a" : ((better == "<=" ? value + 0 <= target + 0 : value + 0 >= target + 0) ? "yes" : "no")
    printf "| %s | %s | %s %s | %s |\n", text, value, better, target, met
  }
  END {
    table("noprefix", "80-byte lines, no prefix, 1 writer (10^6 lines)")
    table("prefix", "80-byte lines, usual prefix (VnTrc: module, time, thread; spdlog: its own time, level, name)")
    table("procs4", "4 processes x 250,000 lines into one file")
    table("procs16", "16 processes x 62,500 lines into one file")
    table("threads4", "4 threads of one process x 250,000 lines")
    table("threads8", "8 threads of one process x 125,000 lines")
    table("bytes400", "400-byte lines (250,000)")
    table("bytes4000", "4000-byte lines (20,000)")
    table("noserver", "no server can be started (100,000 lines)")
    table("crossdomain", "reference: server on the farthest CPU (one run)")
    print "### Goals"
    print ""
    print "| goal | ratio | target | met |"
    print "|---|---|---|---|"
    goal("usual-prefix line / spdlog sync file (ns/line)", ratio(m("prefix", "vntrc", 3), m("prefix", "spdlog", 3)), 0.6, "<=")
    goal("4 threads lines/s / same-format limit at 4 threads", ratio(m("threads4", "vntrc", 4), m("threads4", "ringlimit", 4)), 0.9, ">=")
    goal("4 threads lines/s / plain limit at 4 threads (shown)", ratio(m("threads4", "vntrc", 4), m("threads4", "limit", 4)), 0, ">=")
    goal("8 threads lines/s / 4 threads lines/s", ratio(m("threads8", "vntrc", 4), m("threads4", "vntrc", 4)), 1, ">=")
    goal("no-prefix line / LTTng tracef (ns/line)", ratio(m("noprefix", "vntrc", 3), m("noprefix", "tracef", 3)), 0.4, "<=")
    goal("4000-byte line / LTTng tracef (ns/line)", ratio(m("bytes4000", "vntrc", 3), m("bytes4000", "tracef", 3)), 0.7, "<=")
    # tracef drops what its consumer cannot take in time: its ns/line then includes
    # lines it did not keep. Per intact line both sides pay for what they kept.
    goal("no-prefix line / LTTng tracef, writer ns per intact line (shown)", ratio(perIntact("noprefix", "vntrc", 1000000), perIntact("noprefix", "tracef", 1000000)), 0, ">=")
    goal("4000-byte line / LTTng tracef, writer ns per intact line (shown)", ratio(perIntact("bytes4000", "vntrc", 20000), perIntact("bytes4000", "tracef", 20000)), 0, ">=")
    goal("no-prefix line / LTTng tracef, median ratio per repetition (shown)", repRatio("noprefix", "vntrc", "tracef", 3), 0, ">=")
    goal("usual-prefix line / spdlog, median ratio per repetition (shown)", repRatio("prefix", "vntrc", "spdlog", 3), 0, ">=")
    goal("4 threads / same-format limit, median ratio per repetition (shown)", repRatio("threads4", "vntrc", "ringlimit", 4), 0, ">=")
    goal("4 processes: intact lines/s / LTTng tracef", ratio(m("procs4", "vntrc", 4), m("procs4", "tracef", 4)), 3, ">=")
    # The median of the ratios of single runs: server and writers of the same run.
    goal("server CPU / writers CPU (no prefix, 1 writer)", ratio(m("noprefix", "vntrc", 13), 1), 0.5, "<=")
    goal("server CPU / writers CPU (4 threads)", ratio(m("threads4", "vntrc", 13), 1), 0.5, "<=")
    goal("4 threads: reader drain capacity (lines per reader CPU s) / lines/s", ratio(1e6 / (m("threads4", "vntrc", 11) + 1e-9), m("threads4", "vntrc", 4)), 2, ">=")
  }' "$results"
