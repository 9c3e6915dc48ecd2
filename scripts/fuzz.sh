#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs each for a
# bounded time. A crash, a sanitizer report or a leak fails the run; the reproducer is left in
# build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh                      every target, IVRA_FUZZ_SECONDS (default 30) each
#   scripts/fuzz.sh fuzz_x 600           one target for longer
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${IVRA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_EACH=${IVRA_FUZZ_SECONDS:-30}
ONLY=${1:-}
[ -n "${2:-}" ] && SECONDS_EACH=$2

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ivra-ccache}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIVRA_FUZZ=ON \
  -DIVRA_BUILD_TESTS=OFF -DIVRA_BUILD_BENCH=OFF -DIVRA_SANITIZE=address,undefined >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ivra_fuzzers

mapfile -t TARGETS < "$BUILD/fuzz-targets.txt"
if [ -n "$ONLY" ]; then TARGETS=("$ONLY"); fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local t=$1 work="$BUILD/fuzz-work/$1" art="$BUILD/artifacts/$1"
  mkdir -p "$work" "$art"
  if [ -d "$ROOT/fuzz/corpus/$t" ]; then cp -n "$ROOT/fuzz/corpus/$t"/* "$work/" 2>/dev/null || true; fi
  if "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$art/" "$work" >"$BUILD/fuzz-$t.log" 2>&1; then
    echo "fuzz: $t ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/fuzz-$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $t FAILED; reproducer in $art/"; tail -40 "$BUILD/fuzz-$t.log"; return 1
  fi
}

# Two targets at a time (CI machines have two cores).
failed=0
pids=()
for t in "${TARGETS[@]}"; do
  [ -n "$t" ] || continue
  run_one "$t" & pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ $failed -ne 0 ]; then echo "fuzz: failures"; exit 1; fi
echo "fuzz: all targets passed"
