#!/bin/bash
# A virtual monitor against a real one, 1920x1080 at 60 fps with x264, on one private X server in the same
# run: ivra-vmbench (the display driver in ivra-devhost, its shared texture read by the image loop and
# encoded by the video pipeline) against ivra-capbench (the capture of the real output), both on the same
# full-screen animation, one after the other. The virtual path should cost no more per frame.
#   bench/compare_virtual_monitor.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
SECONDS_RUN=${2:-10}
VMBENCH="$BUILD/tests/ivra-vmbench"
CAPBENCH="$BUILD/tests/ivra-capbench"
ANIMATE="$BUILD/tests/ivra-xanimate"
DEVHOST="$BUILD/Platform/devices/ivra-devhost"
DRIVER="$BUILD/IvraDisplayDriver/IvraDisplayDriver.so"
GUARD=$(find "$BUILD" -name ivra-display-guard -type f -perm -u+x | head -n1)
for p in "$VMBENCH" "$CAPBENCH" "$ANIMATE" "$DEVHOST" "$DRIVER" "$GUARD"; do
  [ -e "$p" ] || { echo "missing $p (build ivra-vmbench ivra-capbench ivra-xanimate ivra-devhost IvraDisplayDriver ivra-display-guard)"; exit 1; }
done

TMP=$(mktemp -d)
XPID=""
HPID=""
cleanup() {
  [ -n "$HPID" ] && kill "$HPID" 2>/dev/null && wait "$HPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
mkdir -m700 "$TMP/root" "$TMP/run"
export IVRA_ROOT="$TMP/root" IVRA_RUNTIME_DIR="$TMP/run" IVRA_DISPLAY_GUARD="$GUARD"
exec 3>"$TMP/displayfd"
Xvfb -displayfd 3 -screen 0 5760x1080x24 -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
XPID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$TMP/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$TMP/displayfd")"
# The output shows 1920x1080; the rest of the screen is where the virtual monitor goes.
xrandr --setmonitor REAL-OUTPUT 1920/508x1080/286+0+0 screen >/dev/null 2>&1
"$DEVHOST" --driver "$DRIVER" --instance 'IVRABUS\IVRADISPLAY\02' --ready-fd 4 4>"$TMP/ready" 2>"$TMP/devhost.err" &
HPID=$!
for _ in $(seq 100); do [ -s "$TMP/ready" ] && break; kill -0 $HPID 2>/dev/null || { cat "$TMP/devhost.err"; exit 1; }; sleep 0.1; done
echo "display $DISPLAY, ${SECONDS_RUN}s per run"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

"$ANIMATE" --display "$DISPLAY" --seconds $((SECONDS_RUN + 5)) --fps 60 & APID=$!
VM=$("$VMBENCH" --size 1920x1080 --seconds "$SECONDS_RUN" --fps 60 --out "$TMP/vm.h264")
wait $APID
echo "ivra-vmbench (virtual monitor): $VM"

"$ANIMATE" --display "$DISPLAY" --seconds $((SECONDS_RUN + 3)) --fps 60 & APID=$!
sleep 1
CAP=$("$CAPBENCH" --display "$DISPLAY" --monitor 0 --seconds "$SECONDS_RUN" --fps 60 --encoder x264 --out "$TMP/cap.h264")
wait $APID
echo "ivra-capbench (real output):    $CAP"

awk -v a="$(field fps "$VM")" -v b="$(field fps "$CAP")" -v c="$(field cpu_ms_per_frame "$VM")" \
    -v d="$(field cpu_ms_per_frame "$CAP")" 'BEGIN{
  printf "ratio fps virtual/real = %.2f\n", a/b;
  printf "ratio cpu_per_frame virtual/real = %.2f\n", c/d }'
