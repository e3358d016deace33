#!/usr/bin/env bash
# Runs one test program in a world of its own: a fresh HMI directory (so a fresh trace
# directory), TMPDIR and IPC namespace, and the built programs first on PATH. Removes
# the directory and the named objects afterwards.
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/vntrc-test.XXXXXX")
mkdir -p "$base/hmi" "$base/tmp"
ns="t$$x$RANDOM"
export VN_HMI_DIRS="$base/hmi"
export TMPDIR="$base/tmp"
export VN_TRC_IPC_NAMESPACE="$ns"
export PATH="${VNTRC_TOOLS_BIN_DIR:-}/vntrcsvc:${VNTRC_TOOLS_BIN_DIR:-}/vntrcctl:$PATH"
export VNTRC_TEST_WORKDIR="$base"
# Windows of the tests open on the offscreen platform unless the caller chose one.
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$base" || exit 1
"$@"
rc=$?
# Stop what the test left running in this world: trace servers of its namespace and of
# the namespaces its sub-worlds derive from it.
stopped=()
for p in $(pgrep -x vntrcsvc 2>/dev/null); do
  if { tr '\0' '\n' < "/proc/$p/environ" | grep -q "^VN_TRC_IPC_NAMESPACE=$ns"; } 2>/dev/null; then
    kill -TERM "$p" 2>/dev/null && stopped+=("$p")
  fi
done
for _ in $(seq 1 40); do
  alive=0
  for p in "${stopped[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
  [ "$alive" = 0 ] && break
  sleep 0.05
done
rm -f /dev/shm/*"$ns"* 2>/dev/null
# The System V objects of Qt's shared memory and the named mutexes of this world.
cleanup="${VNTRC_TEST_BIN_DIR:-$(dirname "$1")}/vntrc_ipc_cleanup"
if [ -x "$cleanup" ]; then
  mapfile -t keyfiles < <(find "$base" -name 'qipc_*' -type f 2>/dev/null)
  "$cleanup" --namespace "$ns" "${keyfiles[@]}" 2>/dev/null
fi
[ "${VNTRC_KEEP_TEST_DIR:-}" = 1 ] || rm -rf "$base"
exit $rc
