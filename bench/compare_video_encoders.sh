#!/usr/bin/env bash
# Compares our x264 encoder with ffmpeg's libx264 given the same settings, on the same 300 input frames:
#   our encoder's settings are read from the settings text x264 writes into our stream (its SEI), the same
#   x264 options (intra refresh, VBV, CRF, profile, thread count, ...) are passed to ffmpeg with
#   -x264-params, and ffmpeg's own input and pipeline cost (the same run with -c:v copy) is subtracted so
#   that only its encoding is compared. Both settings strings are printed; keys that still differ are named.
#   JPEG and scaling are compared inside bench_video against their peers (TurboJPEG on the same planes,
#   libswscale with the same matrix and range); their ratios are printed at the end of its run.
# Usage: bench/compare_video_encoders.sh [build folder]   (default: build)
set -euo pipefail
BUILD=${1:-build}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

IVRA_BENCH_DUMP_DIR="$WORK" "$BUILD/bench/bench_video" --benchmark_filter='X264' \
  --benchmark_out="$WORK/ours.json" --benchmark_out_format=json >/dev/null 2>&1
ours_x264=$(python3 -c "import json,sys; b=[x for x in json.load(open(sys.argv[1]))['benchmarks'] if 'X264' in x['name']][0]; print(b['ms_per_frame'])" "$WORK/ours.json")

# x264's settings text: "options: k=v k=v ..." in the SEI of a stream's first frame.
settings() {
  python3 - "$1" <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
m = re.search(rb'options: ([ -~]*)', data)
print(m.group(1).decode() if m else '')
PY
}
ours_settings=$(settings "$WORK/ours.h264")
[ -n "$ours_settings" ] || { echo "no x264 settings text in our stream" >&2; exit 1; }
opt() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$ours_settings"; }

# Our settings as x264 options for ffmpeg (the preset, tune and profile our encoder starts from).
params="threads=$(opt threads):lookahead-threads=$(opt lookahead_threads):sliced-threads=$(opt sliced_threads)"
params+=":intra-refresh=$(opt intra_refresh):keyint=$(opt keyint):min-keyint=$(opt keyint_min)"
params+=":crf=$(opt crf):vbv-maxrate=$(opt vbv_maxrate):vbv-bufsize=$(opt vbv_bufsize)"
params+=":ref=$(opt ref):scenecut=$(opt scenecut)"
FFX264=(-c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -x264-params "$params")

rtime() {  # median rtime (s) of three ffmpeg runs with the given codec options
  for _ in 1 2 3; do
    ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt nv12 -s 1920x1080 -stream_loop 4 \
      -i "$WORK/frames60.nv12" "$@" -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
  done | sort -n | sed -n 2p
}
ff_x264=$(rtime "${FFX264[@]}")
ff_copy=$(rtime -c:v copy)
ff_ms=$(python3 -c "print(max(0.0, ($ff_x264 - $ff_copy) * 1000 / 300))")
ffmpeg -hide_banner -nostdin -loglevel error -f rawvideo -pix_fmt nv12 -s 1920x1080 -i "$WORK/frames60.nv12" \
  -frames:v 1 "${FFX264[@]}" -f h264 "$WORK/ffmpeg.h264"
ff_settings=$(settings "$WORK/ffmpeg.h264")

python3 - "$ours_x264" "$ff_ms" "$ff_x264" "$ff_copy" "$ours_settings" "$ff_settings" "$params" <<'PY'
import sys
ox, fx, fall, fcopy = map(float, sys.argv[1:5])
ours, theirs, params = sys.argv[5:8]
print(f"x264 options given to ffmpeg: -preset ultrafast -tune zerolatency -profile:v baseline -x264-params {params}")
print(f"ours:   {ours}")
print(f"ffmpeg: {theirs}")
a = dict(kv.split('=', 1) for kv in ours.split() if '=' in kv)
b = dict(kv.split('=', 1) for kv in theirs.split() if '=' in kv)
diff = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
print("settings identical" if not diff else "settings differ in: " + ", ".join(f"{k} ({a.get(k)} vs {b.get(k)})" for k in diff))
print(f"x264 1080p: ours {ox:.2f} ms/frame, ffmpeg {fx:.2f} ms/frame "
      f"(run {fall:.2f} s minus copy {fcopy:.2f} s over 300 frames), ratio ours/ffmpeg {ox / fx:.2f}" if fx > 0 else
      f"x264 1080p: ours {ox:.2f} ms/frame, ffmpeg time not measurable")
PY
