#!/usr/bin/env bash
# Installs what is missing, configures, builds, starts what the tests need and runs every test.
# Exits non-zero on any failure.
#   scripts/test.sh                 all tests
#   scripts/test.sh -L protocol     ctest arguments are passed on (here: one label)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${IVRA_BUILD_DIR:-$ROOT/build}
JOBS=${IVRA_JOBS:-$(nproc)}

# Each stage's wall time, printed as it ends and again in a summary at the end.
STAGES=()
STAGE_START=$(date +%s)
stage_done() {
  local now; now=$(date +%s)
  STAGES+=("$1 $((now - STAGE_START))s")
  echo "stage: $1 took $((now - STAGE_START)) s"
  STAGE_START=$now
}
RUN_START=$STAGE_START

bash scripts/install-deps.sh --tests
stage_done install

. scripts/quiet-desktop.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ivra-ccache}
# The tests and benchmarks on, also in a build folder that scripts/run.sh configured without them.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIVRA_BUILD_TESTS=ON -DIVRA_BUILD_BENCH=ON >/dev/null
stage_done configure
cmake --build "$BUILD" -j "$JOBS"
stage_done build

# A private X display for the X11 tests, stopped on exit.
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "${TEST_TMP:-}"
}
summary() {
  local rc=$?
  if [ ${#STAGES[@]} -gt 0 ]; then
    echo "stages: ${STAGES[*]}; total $(( $(date +%s) - RUN_START )) s on $(nproc) cores"
  fi
  cleanup
  return $rc
}
trap summary EXIT
TEST_TMP=$(mktemp -d /tmp/ivra-test-XXXXXX)
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISPLAY_NUM=$n; break; fi
done
Xvfb ":$DISPLAY_NUM" -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >"$TEST_TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break
  sleep 0.1
done
if [ ! -e "/tmp/.X11-unix/X$DISPLAY_NUM" ]; then
  echo "test.sh: Xvfb did not start:"; cat "$TEST_TMP/xvfb.log"; exit 1
fi
export DISPLAY=":$DISPLAY_NUM"

# Every test gets its state under this run's own folders.
export IVRA_ROOT="$TEST_TMP/root"
export IVRA_RUNTIME_DIR="$TEST_TMP/run"
mkdir -p "$IVRA_ROOT" && mkdir -m 700 -p "$IVRA_RUNTIME_DIR"

# A test that fails is run once more before the run fails: a few X and process tests are sensitive to a
# machine under full parallel load (each still asserts all it checks every time it runs).
CTEST_LOG="$TEST_TMP/ctest.log"
ctest_rc=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300 --repeat until-pass:2 "$@") 2>&1 | tee "$CTEST_LOG" ||
  ctest_rc=$?
stage_done ctest
echo "slowest tests:"
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$CTEST_LOG" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
  sort -rn | awk 'NR <= 20 {printf "  %8.1f s  %s\n", $1, $2}'
[ $ctest_rc -eq 0 ] || exit $ctest_rc

# The fuzz targets, each for a bounded time (skipped when only some tests were asked for).
if [ $# -eq 0 ] && [ "${IVRA_SKIP_FUZZ:-0}" != "1" ]; then
  bash scripts/fuzz.sh --build-only
  stage_done "fuzz build"
  bash scripts/fuzz.sh
  stage_done fuzz
fi
