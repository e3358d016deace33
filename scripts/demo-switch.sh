#!/usr/bin/env bash
# Switches the demo's traces on with vntrcctl while its HMI processes run: waits until
# the given modules are registered, opens the file data sink, adds module names and
# time stamps to the lines, switches bits 0 and 1 of each module on at the given level,
# and finally the central switch. Prints the modules and the status afterwards.
#
#   scripts/demo-switch.sh [--ctl PATH] [--level N] [--wait SECONDS] MODULE...
#
# It works on the trace system of its environment (VN_HMI_DIRS, TMPDIR,
# VN_TRC_IPC_NAMESPACE), so call it with the environment of the demo processes.
set -euo pipefail

ctl=vntrcctl
level=3
wait_s=10
usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}
while [ $# -gt 0 ]; do
  case "$1" in
    --ctl) ctl=$2; shift 2 ;;
    --level) level=$2; shift 2 ;;
    --wait) wait_s=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --*) echo "demo-switch.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "demo-switch.sh: name at least one MODULE" >&2
  usage >&2
  exit 2
fi

# The demo processes register their modules when they start.
registered() { "$ctl" modules | awk '{print $1}' | grep -qxF -- "$1"; }
for module in "$@"; do
  deadline=$((SECONDS + wait_s))
  until registered "$module"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "demo-switch.sh: module $module did not register within ${wait_s}s" >&2
      exit 1
    fi
    sleep 0.1
  done
done

echo "== switching with $ctl"
"$ctl" set VNTrc "! datasink: file" on
"$ctl" set VNTrc "! add: module name" on
"$ctl" set VNTrc "! add: timestamp" on
for module in "$@"; do
  "$ctl" level "$module" "$level"
  "$ctl" set "$module" 0 on
  "$ctl" set "$module" 1 on
done
"$ctl" on
"$ctl" modules
"$ctl" status
