#!/usr/bin/env bash
# Instructions per line of the trace-line parser (callgrind: they do not move with the
# machine's load), for each prefix layout of bench/forward/vntrc_parse.cpp, with the
# prefix read in one walk (today's parser) and searched (the parser it replaced).
#   bench/forward/parse.sh [BUILD_DIR]     (needs the target vntrc_parse built)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/bench/forward/vntrc_parse
[ -x "$program" ] || { echo "build the target vntrc_parse first (cmake --build $build --target vntrc_parse)"; exit 1; }
world=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-parse.XXXXXX")
trap 'rm -rf "$world"' EXIT
export VN_HMI_DIRS="$world" TMPDIR="$world" VN_TRC_IPC_NAMESPACE="parse$$"
lines=100000
printf '%-8s %-8s %s\n' walk search layout
for layout in 0 1 2 3 4; do
  counts=()
  for how in walk search; do
    out="$world/callgrind.$how.$layout"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*parseMany*' \
      "$program" "$how" "$layout" "$lines" > "$world/line" 2>/dev/null
    ir=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    counts+=("$(awk -v ir="$ir" -v n="$lines" 'BEGIN { printf "%.0f", ir / n }')")
  done
  printf '%-8s %-8s %s\n' "${counts[0]}" "${counts[1]}" "$(cut -c1-70 "$world/line")"
done
