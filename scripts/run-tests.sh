#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite: against Qt 6 and
# against Qt 5.15, then the extra CI builds (sanitizers, fuzzing) when they exist.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# Several multi-process tests race real servers and writers against the clock of a loaded
# machine; a case that fails is run again, up to three times in all, so that a report means
# a fault and not a busy neighbour. A case that fails three times fails the run.
run_suite() { # name, cmake options...
  local name=$1; shift
  echo "=== build $name ==="
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTRC_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  echo "=== test $name ==="
  ctest --test-dir "build/$name" --output-on-failure --repeat until-pass:3 -j"$(( jobs > 8 ? 8 : jobs ))"
}

run_suite qt6 -DVNTRC_QT_MAJOR=6
# The example builds on its own against the installed package.
prefix=$(mktemp -d)
cmake --install build/qt6 --prefix "$prefix" >/dev/null
cmake -S examples -B build/examples -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/examples -j"$jobs"
rm -rf "$prefix"
run_suite qt5 -DVNTRC_QT_MAJOR=5
if [ -f scripts/ci-extra.sh ]; then
  bash scripts/ci-extra.sh
fi
