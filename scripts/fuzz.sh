#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs each for a
# bounded time. A crash, a sanitizer report or a leak fails the run; the reproducer is left in
# build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh                      every target, IVRA_FUZZ_SECONDS (default 30) each
#   scripts/fuzz.sh fuzz_x 600           one target for longer
#   scripts/fuzz.sh --build-only         configures and builds them, runs none
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${IVRA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${IVRA_FUZZ_SECONDS:-30}
BUILD_ONLY=0
if [ "${1:-}" = "--build-only" ]; then BUILD_ONLY=1; shift; fi
ONLY=${1:-}
[ -n "${2:-}" ] && SECONDS_EACH=$2

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ivra-ccache}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIVRA_FUZZ=ON \
  -DIVRA_BUILD_TESTS=OFF -DIVRA_BUILD_BENCH=OFF -DIVRA_SANITIZE=address,undefined >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ivra_fuzzers
[ $BUILD_ONLY -eq 1 ] && exit 0

mapfile -t TARGETS < "$BUILD/fuzz-targets.txt"
if [ -n "$ONLY" ]; then TARGETS=("$ONLY"); fi
# Leaks always count, whatever else the caller sets.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}:detect_leaks=1"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
JOBS=${IVRA_FUZZ_JOBS:-$(nproc)}

run_one() {
  local t=$1 work="$BUILD/fuzz-work/$1" art="$BUILD/artifacts/$1"
  mkdir -p "$work" "$art"
  # Seeds: the committed ones and those the builders wrote at build time.
  for seeds in "$ROOT/fuzz/corpus/$t" "$BUILD/fuzz-corpus/$t"; do
    if [ -d "$seeds" ]; then cp -n "$seeds"/* "$work/" 2>/dev/null || true; fi
  done
  local log="$BUILD/fuzz-$t.log"
  # A sanitizer report that did not end the process (a recovered UBSan check) fails the run as well.
  if "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
       -print_final_stats=1 -artifact_prefix="$art/" "$work" >"$log" 2>&1 &&
     ! grep -q -E 'ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:' "$log"; then
    local runs speed cov
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    speed=$(grep -m1 -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
    echo "fuzz: $t ok ($runs runs, $speed/s, $cov edges)"
  else
    echo "fuzz: $t FAILED; reproducer in $art/"; tail -40 "$BUILD/fuzz-$t.log"; return 1
  fi
}

# IVRA_FUZZ_JOBS targets at a time (one a core by default: each target runs on one thread).
failed=0
pids=()
for t in "${TARGETS[@]}"; do
  [ -n "$t" ] || continue
  run_one "$t" & pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ $failed -ne 0 ]; then echo "fuzz: failures"; exit 1; fi
echo "fuzz: all targets passed"
