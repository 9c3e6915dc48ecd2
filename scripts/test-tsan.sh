#!/usr/bin/env bash
# The whole suite built with ThreadSanitizer (build-tsan/), on a private X display. Races inside
# libraries that are not built with the sanitizer are left out (scripts/tsan.supp); the program's own
# signal handlers keep the signals (handle_segv=0), as the crash tests need.
#   scripts/test-tsan.sh              every test
#   scripts/test-tsan.sh -R Delegate  ctest arguments are passed on
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${IVRA_TSAN_BUILD_DIR:-$ROOT/build-tsan}
JOBS=${IVRA_JOBS:-$(nproc)}

bash scripts/install-deps.sh --tests
# The build lists each test program's tests by running it: under the same environment as the tests, the
# same desktop on any machine and the suppressions.
export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:handle_segv=0:suppressions=$ROOT/scripts/tsan.supp"
. scripts/quiet-desktop.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ivra-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIVRA_SANITIZE=thread >/dev/null
cmake --build "$BUILD" -j "$JOBS"

XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "${TEST_TMP:-}"
}
trap cleanup EXIT
TEST_TMP=$(mktemp -d /tmp/ivra-tsan-XXXXXX)
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISPLAY_NUM=$n; break; fi
done
Xvfb ":$DISPLAY_NUM" -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >"$TEST_TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done
export DISPLAY=":$DISPLAY_NUM"
export IVRA_ROOT="$TEST_TMP/root" IVRA_RUNTIME_DIR="$TEST_TMP/run"
mkdir -p "$IVRA_ROOT" && mkdir -m 700 -p "$IVRA_RUNTIME_DIR"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600 "$@")
