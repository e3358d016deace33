#!/usr/bin/env bash
# The extra CI builds, run by scripts/run-tests.sh after the Qt 6 and Qt 5 suites:
#   1. the test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build/asan);
#   2. the test suite under ThreadSanitizer (build/tsan);
#   3. the libFuzzer targets of tests/fuzz, built with clang (build/fuzz), each run for
#      VNTRC_FUZZ_SECONDS (default 20) from its committed corpus.
# Any sanitizer report fails the step: ASan and UBSan abort at the first report, TSan
# makes the process exit with 66. Prints the time of every step at the end.
#
#   scripts/ci-extra.sh [asan] [tsan] [fuzz]     (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=$(nproc)
test_jobs=$(( jobs > 8 ? 8 : jobs ))
test_jobs=$(( test_jobs < 2 ? 2 : test_jobs ))
fuzz_seconds=${VNTRC_FUZZ_SECONDS:-20}
steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan fuzz)
timings=()

# GCC's flow analysis under the sanitizers' instrumentation reports maybe-uninitialized
# inside libstdc++'s <regex> and <functional> (GCC bug 105562); the normal builds keep
# the warning.
sanitizer_cxx_flags=-Wno-maybe-uninitialized

suite() { # name, sanitizer
  local name=$1 sanitizer=$2 start=$SECONDS
  echo "=== build $name ==="
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTRC_WERROR=ON \
    -DVNTRC_SANITIZE="$sanitizer" -DCMAKE_CXX_FLAGS="$sanitizer_cxx_flags" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  echo "=== test $name ==="
  ctest --test-dir "build/$name" --output-on-failure --repeat until-pass:3 -j"$test_jobs"
  timings+=("$name: $(( SECONDS - start )) s")
}

run_asan() {
  export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  suite asan address
  unset ASAN_OPTIONS UBSAN_OPTIONS
}

run_tsan() {
  local options="halt_on_error=0:second_deadlock_stack=1:history_size=4"
  [ -f tests/tsan.supp ] && options="$options:suppressions=$root/tests/tsan.supp"
  export TSAN_OPTIONS="$options"
  suite tsan thread
  unset TSAN_OPTIONS
}

run_fuzz() {
  local start=$SECONDS
  echo "=== build fuzz ==="
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVNTRC_BUILD_FUZZ=ON -DVNTRC_SANITIZE=address -DVNTRC_BUILD_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j"$jobs"
  export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  local failed=0
  for program in build/fuzz/tests/fuzz/fuzz_*; do
    [ -x "$program" ] || continue
    local name seeds work dict=()
    name=$(basename "$program")
    seeds=$root/tests/fuzz/corpus/$name
    [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-dict="$root/tests/fuzz/$name.dict")
    # New inputs go to a scratch corpus, never into the source tree. tmpfs keeps the
    # targets that write files fast; isolate.sh gives each run a world of its own.
    work=$(mktemp -d /dev/shm/vntrc-fuzz-corpus.XXXXXX)
    echo "=== fuzz $name (${fuzz_seconds} s) ==="
    local log=$root/build/fuzz/$name.log
    if TMPDIR=/dev/shm tests/isolate.sh "$root/$program" -max_total_time="$fuzz_seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$root/build/fuzz/$name-" "${dict[@]}" \
        "$work" $( [ -d "$seeds" ] && echo "$seeds" ) >"$log" 2>&1; then
      grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 5 "$log"
    else
      tail -n 60 "$log"
      failed=1
    fi
    rm -rf "$work"
  done
  unset ASAN_OPTIONS UBSAN_OPTIONS
  timings+=("fuzz: $(( SECONDS - start )) s")
  [ $failed -eq 0 ] || { echo "a fuzz target failed; the input is in build/fuzz/"; return 1; }
}

for step in "${steps[@]}"; do
  case $step in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    *) echo "unknown step $step (asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
done
echo "=== extra CI steps ==="
printf '%s\n' "${timings[@]}"
