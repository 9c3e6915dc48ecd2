#!/usr/bin/env bash
# Compares our x264 and JPEG encoders with the reference tools on the same 1080p input:
#   x264: 300 frames through bench_video against `ffmpeg -c:v libx264 -preset ultrafast -tune zerolatency
#         -profile:v baseline`; ffmpeg's own input and pipeline cost (the same run with -c:v copy) is
#         subtracted so that only its encoding is compared.
#   JPEG: one frame at TurboJPEG quality 94 (our quality 100) against tjbench's compression time.
# Usage: bench/compare_video_encoders.sh [build folder]   (default: build)
set -euo pipefail
BUILD=${1:-build}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

IVRA_BENCH_DUMP_DIR="$WORK" "$BUILD/bench/bench_video" --benchmark_filter='X264|Jpeg' \
  --benchmark_format=json >"$WORK/ours.json" 2>/dev/null
ours_x264=$(python3 -c "import json,sys; b=[x for x in json.load(open(sys.argv[1]))['benchmarks'] if 'X264' in x['name']][0]; print(b['ms_per_frame'])" "$WORK/ours.json")
ours_jpeg=$(python3 -c "import json,sys; b=[x for x in json.load(open(sys.argv[1]))['benchmarks'] if 'Jpeg' in x['name']][0]; print(b['real_time'])" "$WORK/ours.json")

rtime() {  # median rtime (s) of three ffmpeg runs with the given codec options
  for _ in 1 2 3; do
    ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt nv12 -s 1920x1080 -stream_loop 4 \
      -i "$WORK/frames60.nv12" "$@" -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
  done | sort -n | sed -n 2p
}
ff_x264=$(rtime -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline)
ff_copy=$(rtime -c:v copy)
ff_ms=$(python3 -c "print(max(0.0, ($ff_x264 - $ff_copy) * 1000 / 300))")

tj_comp=$(tjbench "$WORK/frame.ppm" 94 -subsamp 420 -fastdct -yuv -benchtime 2 -warmup 1 -quiet 2>/dev/null \
  | awk '/4:2:0/ {print $8}')
tj_ms=$(python3 -c "print(1920*1080/1e6 / $tj_comp * 1000)")

python3 - "$ours_x264" "$ff_ms" "$ff_x264" "$ff_copy" "$ours_jpeg" "$tj_ms" <<'PY'
import sys
ox, fx, fall, fcopy, oj, tj = map(float, sys.argv[1:])
print(f"x264 1080p: ours {ox:.2f} ms/frame, ffmpeg {fx:.2f} ms/frame "
      f"(run {fall:.2f} s minus copy {fcopy:.2f} s over 300 frames), ratio ours/ffmpeg {ox / fx:.2f}" if fx > 0 else
      f"x264 1080p: ours {ox:.2f} ms/frame, ffmpeg time not measurable")
print(f"JPEG 1080p: ours {oj:.2f} ms/frame (read-back included), tjbench compress {tj:.2f} ms, ratio {oj / tj:.2f}")
PY
