#!/bin/bash
# Capture + convert + encode per frame of a 1920x1080 full-screen animation at 60 fps in a GNOME Wayland
# session: ivra-capbench (x264) through the compositor's screen-cast service, against the pipeline a user
# would script there (GStreamer: pipewiresrc ! videoconvert ! x264enc tune=zerolatency
# speed-preset=ultrafast) on the same compositor and animation, and against ivra-capbench on an X server
# (ivra-xanimate's animation), in one run. The compositor is a headless mutter with PipeWire and
# wireplumber on a private session bus, started here and stopped at the end.
#   bench/compare_capture_wayland.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BUILD=${1:-build}
SECONDS_RUN=${2:-10}
CAPBENCH="$BUILD/tests/ivra-capbench"
ANIMATE="$BUILD/tests/ivra-xanimate"
PROBE="$BUILD/tests/ivra-wlprobe"
NODE="$BUILD/tests/ivra-mutter-node"
for p in "$CAPBENCH" "$ANIMATE" "$PROBE" "$NODE"; do
  [ -x "$p" ] || { echo "missing $p (build ivra-capbench ivra-xanimate ivra-wlprobe ivra-mutter-node)"; exit 1; }
done
for p in mutter pipewire wireplumber dbus-daemon gst-launch-1.0 ffprobe; do
  command -v "$p" >/dev/null || { echo "$p is needed"; exit 1; }
done

TMP=$(mktemp -d)
PIDS=()
. "$(dirname "$0")/../tests/mutter/headless_gnome.sh"
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null || true; wait "${PIDS[$i]}" 2>/dev/null || true; done
  stop_headless_gnome
  rm -rf "$TMP"
}
trap cleanup EXIT
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# The compositor, on a bus and in a runtime folder of its own.
start_headless_gnome 1920x1080 "$TMP" || exit 1
"$PROBE" --animate 60 >"$TMP/probe.log" 2>&1 & PIDS+=($!)
for _ in $(seq 100); do grep -q ready "$TMP/probe.log" && break; sleep 0.1; done
echo "compositor: $(head -n1 "$TMP/mutter.log" | sed 's/.*(using/(using/'), ${SECONDS_RUN}s per run"

# ivra through the compositor.
WL=$("$CAPBENCH" --display wayland --seconds "$SECONDS_RUN" --fps 60 --encoder x264 --out "$TMP/wl.h264")
echo "ivra-capbench (compositor): $WL"

# GStreamer on a stream of the same monitor: user + system CPU of its process, frames counted in what it wrote.
coproc HOLD { "$NODE"; }
read -r _ NODE_ID <&"${HOLD[0]}"
/usr/bin/time -f "%U %S" -o "$TMP/gsttime" timeout -s INT "$SECONDS_RUN" gst-launch-1.0 -q -e \
  pipewiresrc path="$NODE_ID" always-copy=false ! videoconvert ! \
  x264enc tune=zerolatency speed-preset=ultrafast ! filesink location="$TMP/gst.h264" >/dev/null 2>&1 || true
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
GST_FRAMES=$(ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$TMP/gst.h264")
read -r GU GS < <(tail -n1 "$TMP/gsttime")
GST_FPS=$(awk -v f="$GST_FRAMES" -v s="$SECONDS_RUN" 'BEGIN{printf "%.1f", f/s}')
GST_CPU=$(awk -v u="$GU" -v s="$GS" -v f="$GST_FRAMES" 'BEGIN{printf "%.2f", (u+s)*1000/f}')
echo "gstreamer pipewiresrc: frames=$GST_FRAMES fps=$GST_FPS cpu_ms_per_frame=$GST_CPU"

# ivra on an X server with the same size and rate.
exec 4>"$TMP/displayfd"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
PIDS+=($!)
exec 4>&-
for _ in $(seq 100); do [ -s "$TMP/displayfd" ] && break; sleep 0.1; done
DISP=":$(head -n1 "$TMP/displayfd")"
"$ANIMATE" --display "$DISP" --seconds $((SECONDS_RUN + 3)) --fps 60 & APID=$!
sleep 1
X=$("$CAPBENCH" --display "$DISP" --seconds "$SECONDS_RUN" --fps 60 --encoder x264 --out "$TMP/x.h264")
wait $APID
echo "ivra-capbench (X): $X"

awk -v a="$(field cpu_ms_per_frame "$WL")" -v b="$GST_CPU" -v c="$(field cpu_ms_per_frame "$X")" \
    -v fa="$(field fps "$WL")" -v fb="$GST_FPS" 'BEGIN{
  printf "ratio cpu_per_frame ivra-compositor/gstreamer = %.2f (goal <= 0.5)\n", a/b;
  printf "ratio cpu_per_frame ivra-compositor/ivra-x = %.2f\n", a/c;
  printf "ratio fps ivra-compositor/gstreamer = %.2f\n", fa/fb }'
