#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qtbase5-dev
  libace-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev
  clang libclang-rt-14-dev
  procps psmisc
  # the trace-view window's picture (scripts/viewer-screenshot.sh): X server and its auth
  xvfb
  xauth
  # the syslog sink's tests and figures run against a real rsyslogd
  rsyslog
  # the journal sink (sd_journal_sendv); without it vntrcsvc is built without that sink
  libsystemd-dev
  # man pages of vntrcsvc, vntrcctl and vntrcview made from their --help at build time
  help2man
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
