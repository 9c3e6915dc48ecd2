#!/usr/bin/env bash
# Builds and starts the program ivra; arguments are passed on (for example /DETAILEDLOG).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${IVRA_BUILD_DIR:-$ROOT/build}

bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ivra-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ivra ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard

XVFB_PID=""
BUS_PID=""
cleanup() {
  if [ -n "$BUS_PID" ]; then kill "$BUS_PID" 2>/dev/null || true; wait "$BUS_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 50 89); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then DISPLAY_NUM=$n; break; fi
  done
  echo "run.sh: no display; starting Xvfb on :$DISPLAY_NUM"
  # Wide enough for virtual monitors beside the 1920x1080 output.
  Xvfb ":$DISPLAY_NUM" -screen 0 5760x1080x24 -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done
  export DISPLAY=":$DISPLAY_NUM"
  # The output shows 1920x1080 but its CRTC keeps the whole screen, so the pointer reaches the virtual
  # monitors; a monitor that claims the output shows window managers its real size.
  xrandr --setmonitor REAL-OUTPUT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || true
fi

# The driver host, like a system service: the virtual bus, which loads the display driver on its display child.
"$BUILD/Platform/devices/ivra-devhost" --driver "$BUILD/IvraPencil/driver/static/ivrabus.so" \
  --instance 'ROOT\IVRABUS\0000' --allow-uid "$(id -u)" --param "session-uid=$(id -u)" \
  --child-driver "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay=$BUILD/IvraDisplayDriver/IvraDisplayDriver.so" &
BUS_PID=$!

"$BUILD/IvraDisplayQt/ivra" "$@"
