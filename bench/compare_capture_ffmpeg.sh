#!/bin/bash
# Capture + convert + encode of a 1920x1080 full-screen animation at 60 fps: ivra-capbench (x264) against
# ffmpeg's x11grab with libx264 (ultrafast, zerolatency) on the same private X server in the same run, one
# after the other on the same animation; then ivra-capbench on a still screen, and on a screen where only a
# 480x270 part at the top left moves (a video in a window: only its rows are converted).
#   bench/compare_capture_ffmpeg.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BUILD=${1:-build}
SECONDS_RUN=${2:-10}
CAPBENCH="$BUILD/tests/ivra-capbench"
ANIMATE="$BUILD/tests/ivra-xanimate"
for p in "$CAPBENCH" "$ANIMATE"; do [ -x "$p" ] || { echo "missing $p (build ivra-capbench ivra-xanimate)"; exit 1; }; done
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed"; exit 1; }

TMP=$(mktemp -d)
XPID=""
cleanup() { [ -n "$XPID" ] && kill "$XPID" 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT
exec 3>"$TMP/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
XPID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$TMP/displayfd" ] && break; sleep 0.1; done
DISP=":$(head -n1 "$TMP/displayfd")"
echo "display $DISP, ${SECONDS_RUN}s per run"

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# ivra: the whole process's CPU and the frames it delivered, from its own figures line.
"$ANIMATE" --display "$DISP" --seconds $((SECONDS_RUN + 3)) --fps 60 & APID=$!
sleep 1
IVRA=$("$CAPBENCH" --display "$DISP" --seconds "$SECONDS_RUN" --fps 60 --encoder x264 --out "$TMP/ivra.h264")
wait $APID
echo "ivra-capbench: $IVRA"
IVRA_FPS=$(field fps "$IVRA")
IVRA_CPU=$(field cpu_ms_per_frame "$IVRA")

# ffmpeg: user + system CPU of its process, frames counted in what it wrote.
"$ANIMATE" --display "$DISP" --seconds $((SECONDS_RUN + 4)) --fps 60 & APID=$!
sleep 1
/usr/bin/time -f "%U %S" -o "$TMP/fftime" ffmpeg -v error -f x11grab -framerate 60 -video_size 1920x1080 -i "$DISP" \
  -t "$SECONDS_RUN" -c:v libx264 -preset ultrafast -tune zerolatency -f h264 -y "$TMP/ff.h264"
wait $APID
FF_FRAMES=$(ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$TMP/ff.h264")
read -r FU FS <"$TMP/fftime"
FF_FPS=$(awk -v f="$FF_FRAMES" -v s="$SECONDS_RUN" 'BEGIN{printf "%.1f", f/s}')
FF_CPU=$(awk -v u="$FU" -v s="$FS" -v f="$FF_FRAMES" 'BEGIN{printf "%.2f", (u+s)*1000/f}')
echo "ffmpeg x11grab: frames=$FF_FRAMES fps=$FF_FPS cpu_ms_per_frame=$FF_CPU"

# Still screen: CPU share of one core.
STILL=$("$CAPBENCH" --display "$DISP" --seconds "$SECONDS_RUN" --fps 60 --encoder x264 --out "$TMP/still.h264")
STILL_PCT=$(awk -v c="$(field cpu_ms_per_frame "$STILL")" -v f="$(field frames "$STILL")" -v s="$SECONDS_RUN" \
  'BEGIN{printf "%.2f", c*f/(s*10)}')
echo "ivra-capbench still screen: $STILL -> ${STILL_PCT}% of one core"

# A moving part of the screen only.
"$ANIMATE" --display "$DISP" --seconds $((SECONDS_RUN + 3)) --fps 60 --area 480x270 & APID=$!
sleep 1
PART=$("$CAPBENCH" --display "$DISP" --seconds "$SECONDS_RUN" --fps 60 --encoder x264 --out "$TMP/part.h264")
wait $APID
echo "ivra-capbench 480x270 moving: $PART"

awk -v a="$IVRA_FPS" -v b="$FF_FPS" -v c="$IVRA_CPU" -v d="$FF_CPU" 'BEGIN{
  printf "ratio fps ivra/ffmpeg = %.2f\n", a/b;
  printf "ratio cpu_per_frame ivra/ffmpeg = %.2f\n", c/d }'
