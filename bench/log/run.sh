#!/usr/bin/env bash
# vntrcctl log reading a 1 GB trace file, against cat and wc -l on the same file
# (page cache) and the disk itself (dd with O_DIRECT).
#   bench/log/run.sh [BUILD_DIR] [SIZE_MB]     (default: build/qt6, 1024)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$src/build/qt6}
size_mb=${2:-1024}
ctl="$build/tools/vntrcctl/vntrcctl"
[ -x "$ctl" ] || { echo "no $ctl: build first (cmake --preset qt6 && cmake --build build/qt6)" >&2; exit 1; }

world=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-logbench.XXXXXX")
mkdir -p "$world/hmi" "$world/tmp"
export VN_HMI_DIRS="$world/hmi" TMPDIR="$world/tmp" VN_TRC_IPC_NAMESPACE="logbench$$"
trap 'rm -rf "$world"; rm -f /dev/shm/*"logbench$$"* 2>/dev/null' EXIT
file="$world/trace.out"

# Lines as the formatter writes them with module, time, thread, process and the
# file/line and bit/level suffixes: about 130 bytes each.
python3 - "$file" "$size_mb" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
mods = ["Alpha", "Beta", "GammaModule", "Delta", "Io", "Network", "Storage", "Ui"]
with open(path, "w") as f:
    written, i = 0, 0
    while written < size:
        chunk = []
        for _ in range(10000):
            m = mods[i % len(mods)]
            ms = i % 86400000
            chunk.append("%12s at:%02d:%02d:%02d.%03d tid:%d/55d0c0a0 pid:%03d  value %d text %s  worker.cpp/%d (bit:%02d lev:%d) \n"
                         % (m, ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000, 1000 + i % 7,
                            400 + i % 3, i, "abcdefghij" * 3, 100 + i % 50, i % 28, 1 + i % 8))
            i += 1
        text = "".join(chunk)
        f.write(text)
        written += len(text)
PY
bytes=$(stat -c %s "$file")
lines=$(wc -l < "$file")
echo "file: $bytes bytes, $lines lines"

# Best of three runs, in seconds.
best() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    best=$(awk -v a="$best" -v b="$(awk -v x="$t0" -v y="$t1" 'BEGIN{print y-x}')" \
      'BEGIN { if (a == "" || b < a) print b; else print a }')
  done
  echo "$best"
}

cat "$file" > /dev/null # into the page cache
report() { # name seconds
  awk -v n="$1" -v s="$2" -v b="$bytes" -v c="$cat_s" \
    'BEGIN { printf "%-34s %7.3f s %8.0f MB/s  %5.1f x cat\n", n, s, b / s / 1e6, s / c }'
}
cat_s=$(best cat "$file")
report "cat" "$cat_s"
disk_s=$(best dd if="$file" of=/dev/null bs=4M iflag=direct status=none)
report "dd iflag=direct (the disk)" "$disk_s"
report "wc -l" "$(best wc -l "$file")"
report "vntrcctl log" "$(best "$ctl" log --file "$file")"
report "vntrcctl log -m Beta" "$(best "$ctl" log --file "$file" -m Beta)"
report "vntrcctl log --level 2 --grep 1234" "$(best "$ctl" log --file "$file" --level 2 --grep 1234)"
report "vntrcctl log --no-prefix" "$(best "$ctl" log --file "$file" --no-prefix)"
report "vntrcctl log --json" "$(best "$ctl" log --file "$file" --json)"
report "vntrcctl log -n 10" "$(best "$ctl" log --file "$file" -n 10)"
