#!/usr/bin/env bash
# The viewer's decode + BGRA conversion against the ffmpeg command line on the same 1080p60 H.264 stream
# (made by the project's x264 encoder), then the whole viewer path at 60 fps into the viewer window.
#   ours:   ivra-viewbench --decode-only (libavcodec with slice threads, libswscale bicubic to BGRA)
#   peer:   ffmpeg -threads N -i stream.h264 -pix_fmt bgra -f null -   (its CPU minus the same run with
#           -c:v copy, which is its start-up and demuxing)
# Usage: bench/compare_viewer_decode.sh [build folder] [threads]   (default: build, 8)
# The presentation run needs $DISPLAY (an X server with GLX, e.g. Xvfb with Mesa's software GL).
set -euo pipefail
BUILD=${1:-build}
THREADS=${2:-8}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
BENCH="$BUILD/bench/ivra-viewbench"

"$BENCH" --make-stream "$WORK/stream.h264" --frames 600 --width 1920 --height 1080 >/dev/null

cpu_of() {  # CPU seconds (user + system) of a command, median of three runs
  for _ in 1 2 3; do
    python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(u.ru_utime + u.ru_stime)
PY
  done | sort -n | sed -n 2p
}

ours=$(for _ in 1 2 3; do "$BENCH" --in "$WORK/stream.h264" --decode-only | sed -n 's/.*cpu_ms_per_frame=\([0-9.]*\).*/\1/p'; done | sort -n | sed -n 2p)
ff_all=$(cpu_of ffmpeg -hide_banner -nostdin -threads "$THREADS" -i "$WORK/stream.h264" -pix_fmt bgra -f null -)
ff_copy=$(cpu_of ffmpeg -hide_banner -nostdin -i "$WORK/stream.h264" -c:v copy -f null -)
ff_ms=$(python3 -c "import sys; print(max(float(sys.argv[1]) - float(sys.argv[2]), 1e-9) * 1000 / 600)" "$ff_all" "$ff_copy")
python3 - "$ours" "$ff_all" "$ff_copy" "$THREADS" <<'PY'
import sys
ours, ff_all, ff_copy, threads = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ff = max(ff_all - ff_copy, 1e-9) * 1000 / 600
raw = ff_all * 1000 / 600
print(f"decode+BGRA 1080p H.264: ours {ours:.2f} ms CPU/frame, ffmpeg -threads {threads} {ff:.2f} ms CPU/frame "
      f"({raw:.2f} with its start-up and demuxing); ratio ours/ffmpeg {ours / ff:.2f} ({ours / raw:.2f} raw)")
PY
if [ -n "${DISPLAY:-}" ]; then
  line=$(LIBGL_ALWAYS_SOFTWARE=1 "$BENCH" --in "$WORK/stream.h264" --fps 60 2>/dev/null | tail -1)
  echo "viewer window at 60 fps (decode, convert, present): $line"
  # The viewer's CPU per presented picture against ffmpeg's decode to BGRA of the same stream (goal <= 1).
  window=$(sed -n 's/.*cpu_ms_per_frame=\([0-9.]*\).*/\1/p' <<<"$line")
  python3 -c "import sys; print('ratio viewer window per presented frame / ffmpeg decode to BGRA: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" \
    "$window" "$ff_ms"
else
  echo "viewer window run skipped: no \$DISPLAY"
fi
