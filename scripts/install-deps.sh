#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs. Idempotent: packages already
# present are left as they are.
#
#   scripts/install-deps.sh              building, running, tests and benchmarks
#   scripts/install-deps.sh --build-run  only what building and running need
#
# One package per line; add yours to the group it belongs to, with a comment.
set -euo pipefail

# Building the library, the server and the tool, and running them and the demo.
build_run_packages=(
  build-essential
  cmake
  pkg-config
  git
  qt6-base-dev
  qtbase5-dev
  libace-dev
  procps # ps in scripts/run-demo.sh
  libcli11-dev # vntrcctl's option parser (header only)
  # the journal sink (sd_journal_sendv); without it vntrcsvc is built without that sink
  libsystemd-dev
  # RELP forwarding of the trace server (relp:// and relp+tls:// targets); without it
  # vntrcsvc is built without RELP
  librelp-dev
  # syslog over TLS (tls:// targets) with GnuTLS, the TLS library librelp uses too;
  # without it vntrcsvc is built without tls://
  libgnutls28-dev
  # man pages of vntrcsvc, vntrcctl and vntrcview made from their --help at build time
  help2man
)

# The tests, the sanitizer and fuzzing builds, the benchmarks.
test_bench_packages=(
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libspdlog-dev # benchmark peer
  clang
  clang-format # scripts/check-format.sh, run by .ci/run
  python3 # scripts/check-layers.py and the JSON checks of the tests
  libclang-rt-14-dev
  psmisc
  # the trace-view window's picture (scripts/viewer-screenshot.sh): X server and its auth
  xvfb
  xauth
  # the syslog sink's tests and figures run against a real rsyslogd
  rsyslog
  # ... with its RELP input (imrelp) and TLS drivers; openssl makes the tests' certificates
  rsyslog-relp
  rsyslog-gnutls # also imtcp with TLS, the collector of the tls:// tests
  openssl
)

packages=("${build_run_packages[@]}")
case "${1:-}" in
  --build-run) ;;
  "") packages+=("${test_bench_packages[@]}") ;;
  *) echo "usage: $0 [--build-run]" >&2; exit 2 ;;
esac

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
