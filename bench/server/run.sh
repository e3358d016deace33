#!/usr/bin/env bash
# End-to-end benchmark of the trace path: from the first statement until every line is
# in the trace file on disk, written by a trace server that the first line started.
# 1 process x 1,000,000 lines and 4 processes x 250,000 lines at once, 80-byte lines,
# default ring (4000 slots). Reports lines per second, lines lost, lines torn; beside
# it spdlog's synchronous file logger (4 processes appending to one file).
#
#   bench/server/run.sh [BUILD_DIR]      (default build; needs vntrcsvc built)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

cxx=${CXX:-c++}
qt=$(pkg-config --cflags --libs Qt6Core 2>/dev/null || pkg-config --cflags --libs Qt5Core)
$cxx -std=c++20 -O2 -fPIC -I"$root/include" -I"$build/include" "$root/bench/server/bench_writer.cpp" \
  -o "$work/bench_writer" -L"$build/src" -lvntrc -Wl,-rpath,"$build/src" $qt
have_spdlog=0
if $cxx -std=c++20 -O2 "$root/bench/server/bench_spdlog.cpp" -o "$work/bench_spdlog" \
     $(pkg-config --cflags --libs spdlog 2>/dev/null || echo -lspdlog -lfmt) 2>/dev/null; then
  have_spdlog=1
fi

now() { date +%s.%N; }

# Lines of the expected form, lost markers, and everything else (torn) in a file.
count() {
  awk -v n=80 '
    /^p[0-9] [0-9][0-9][0-9][0-9][0-9][0-9][0-9] \.+$/ && length($0) == 79 { ok++; next }
    $0 == ">>>> TRACE DATA LOST HERE <<<<" { lost++; next }
    { torn++ }
    END { printf "%d %d %d\n", ok, lost, torn }' "$1"
}

report() { # name procs lines seconds ok markers torn
  local total=$(( $2 * $3 ))
  awk -v name="$1" -v p="$2" -v l="$3" -v s="$4" -v ok="$5" -v m="$6" -v torn="$7" -v total="$total" \
    'BEGIN { printf "%-22s %d x %-8d %7.3f s %11.0f lines/s  lost %d (markers %d)  torn %d\n",
             name, p, l, s, ok / s, total - ok, m, torn }'
}

run_vntrc() { # procs lines
  local dir="$work/vntrc$1"
  rm -rf "$dir"; mkdir -p "$dir/hmi/trace" "$dir/tmp"
  printf '[config]\nVN_TRC_FILESIZE = 0\n' > "$dir/hmi/trace/vntrccfg.ini"
  local file="$dir/hmi/log/vntrc/vntrc.out"
  (
    export VN_HMI_DIRS="$dir/hmi" TMPDIR="$dir/tmp" VN_TRC_IPC_NAMESPACE="bench$$x$1"
    export PATH="$build/tools/vntrcsvc:$PATH"
    # Switch the file sink on before the clock starts (module "VNTrc", bit 18).
    "$build/tests/server_probe" set-common 40000 >/dev/null 2>&1 || true
    local start end pids=()
    start=$(now)
    for ((i = 0; i < $1; i++)); do "$work/bench_writer" "$i" "$2" & pids+=($!); done
    wait "${pids[@]}"
    local want=$(( $1 * $2 * 80 ))
    for _ in $(seq 1 600); do
      [ -f "$file" ] && [ "$(stat -c %s "$file")" -ge "$want" ] && break
      # Stop waiting once the server has nothing left to read.
      sleep 0.05
    done
    end=$(now)
    read -r ok lost torn < <(count "$file")
    report "vntrc" "$1" "$2" "$(echo "$end - $start" | bc)" "$ok" "$lost" "$torn"
    pid=$(tr -dc 0-9 < "$dir/hmi/trace/.vntrc.serverLock" 2>/dev/null || true)
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  )
}

run_spdlog() { # procs lines [flush]
  local file="$work/spdlog.log" start end pids=()
  rm -f "$file"
  start=$(now)
  for ((i = 0; i < $1; i++)); do "$work/bench_spdlog" "$i" "$2" "$file" ${3:-} & pids+=($!); done
  wait "${pids[@]}"
  end=$(now)
  read -r ok lost torn < <(count "$file")
  report "spdlog sync${3:+ ($3)}" "$1" "$2" "$(echo "$end - $start" | bc)" "$ok" "$lost" "$torn"
}

[ -x "$build/tests/server_probe" ] || { echo "build the tests first (server_probe)"; exit 1; }
run_vntrc 1 1000000
run_vntrc 4 250000
if [ $have_spdlog = 1 ]; then
  run_spdlog 1 1000000
  run_spdlog 4 250000
  run_spdlog 4 250000 flush
else
  echo "spdlog not found: peer skipped"
fi
