#!/usr/bin/env bash
# Builds and starts the program ivra; arguments are passed on (for example /DETAILEDLOG).
#
#   scripts/run.sh [ARGS...]          the program on $DISPLAY (or on an Xvfb of its own when none is set),
#                                     with the driver hosts of the virtual bus and display driver and of the
#                                     portable-device filter beside it
#   scripts/run.sh --demo [ARGS...]   both roads on one machine, with test peers in place of the account
#                                     service and the tablet (see "The demo" below)
#
# Pointing ivra at an account service: the program takes the service's address, and the CA file it trusts
# besides the system's authorities, from its main settings store, the file
#     $IVRA_ROOT/AppData/Roaming/ivra/ivra.ini     (IVRA_ROOT unset: ${XDG_CONFIG_HOME:-$HOME/.config}/ivra-root)
# under [General]:
#     [General]
#     ServicesBaseURL=https://accounts.example.net:8443
#     ServicesCAFile=/etc/ssl/private-ca/accounts-ca.pem
# Neither has an environment variable or a command-line switch; without them the built-in service is
# used. Change the file while ivra is not running (the program writes it too). The same section holds
# "UsbMuxAddress", the USB multiplexer that reaches wired tablets ("unix:/var/run/usbmuxd" unless set;
# "host:port" is allowed).
#
# The demo (--demo): everything lives in a new folder under /tmp (removed at the end; IVRA_DEMO_KEEP=1
# keeps it). It makes a self-signed certificate with openssl, starts the test account service
# (ivra-test-account-service) with a demo account whose e-mail and password it prints, and the test USB
# multiplexer (ivra-test-muxd) with a simulated tablet plugged in. Two ivra programs, "host" and
# "second PC", each with its own IVRA_ROOT, HOME, TMPDIR and private runtime folder, are signed in to that
# account from the start (their stored sign-in); the host's "UsbMuxAddress" names the test multiplexer, so
# the tablet gets its session on the host without a click. The service lists each PC on the other's remote
# devices page from what the PCs publish. With DISPLAY set both programs show on it; without, each gets an
# Xvfb of its own (the host's laid out as below). Ctrl+C ends every process the demo started.
# The test peers are built with the tests (CMake option IVRA_BUILD_TESTS, on unless turned off).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${IVRA_BUILD_DIR:-$ROOT/build}

DEMO=0
if [ "${1:-}" = "--demo" ]; then
  DEMO=1
  shift
fi

# The program's packages only; the demo's test peers are built with the tests and need theirs too.
# A build folder that already has the tests turned on (scripts/test.sh's) keeps them.
CONFIGURE=()
if [ "$DEMO" = 1 ]; then
  bash scripts/install-deps.sh --tests
  CONFIGURE=(-DIVRA_BUILD_TESTS=ON)
else
  bash scripts/install-deps.sh
  if ! grep -qs '^IVRA_BUILD_TESTS:BOOL=ON' "$BUILD/CMakeCache.txt"; then
    CONFIGURE=(-DIVRA_BUILD_TESTS=OFF -DIVRA_BUILD_BENCH=OFF)
  fi
fi
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ivra-ccache}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CONFIGURE[@]}" >/dev/null
TARGETS=(ivra ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard IvraWPDFilter ivra-driver-installer)
if [ "$DEMO" = 1 ]; then
  TARGETS+=(ivra-test-account-service ivra-test-store-signin ivra-test-muxd ivra-companion-sim)
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}"

if [ "$DEMO" = 1 ]; then
  exec bash scripts/run_demo.sh "$BUILD" "$@"
fi

XVFB_PID=""
BUS_PID=""
FILTER_PID=""
cleanup() {
  if [ -n "$BUS_PID" ]; then kill "$BUS_PID" 2>/dev/null || true; wait "$BUS_PID" 2>/dev/null || true; fi
  if [ -n "$FILTER_PID" ]; then kill "$FILTER_PID" 2>/dev/null || true; wait "$FILTER_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # A Wayland session without Xwayland: the window is a Wayland client (Qt's Wayland platform plugin).
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-wayland}
elif [ -z "${DISPLAY:-}" ]; then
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
# The portable-device filter, put in place by the driver installer, in a driver host on the USB bus: while
# Android USB listening is on, the program's Android link switches the phones below it into accessory mode.
"$BUILD/IvraWPDFilter/ivra-driver-installer" --install-wpdfilter "$BUILD/IvraWPDFilter/IvraWPDFilter.so" >/dev/null 2>&1 ||
  echo "run.sh: the filter driver was not installed; Android phones are switched from the program alone"
"$BUILD/Platform/devices/ivra-devhost" --driver "$BUILD/IvraWPDFilter/IvraWPDFilter.so" \
  --instance 'ROOT\LEGACY_IVRAWPDFILTER\0000' --allow-uid "$(id -u)" &
FILTER_PID=$!

"$BUILD/IvraDisplayQt/ivra" "$@"
