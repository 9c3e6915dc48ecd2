#!/usr/bin/env bash
# The viewer presenting a 1080p60 H.264 stream (made by the project's x264 encoder) against ffplay on the
# same file and the same X display, with each of SDL's renderers ffplay can use here, in one run:
#   ours: ivra-viewbench --in stream.h264 --fps 60 (the present path it chooses for this machine, logged)
#   ours on the OpenGL scene graph: ivra-viewbench ... --scene-graph opengl (the decoder's planes converted
#         in the video output's shader: the path of a machine with a GPU; here the software rasteriser runs
#         the shader, so it shows that path's own cost, not what a GPU makes of it)
#   peer: SDL_RENDER_DRIVER=<software|opengl|opengles2|default> ffplay -autoexit -an -f h264 -framerate 60
# CPU per frame is user + system CPU over the stream's frames for both. Goal: ours <= 0.5 x ffplay's
# best renderer, and <= 8 ms.
# Usage: bench/compare_viewer_ffplay.sh [build folder] [frames]   (needs $DISPLAY; default: build, 600)
set -euo pipefail
BUILD=${1:-build}
FRAMES=${2:-600}
BENCH="$BUILD/bench/ivra-viewbench"
[ -x "$BENCH" ] || { echo "compare_viewer_ffplay: $BENCH not built" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || { echo "compare_viewer_ffplay: needs \$DISPLAY" >&2; exit 1; }
command -v ffplay >/dev/null || { echo "compare_viewer_ffplay: ffplay is needed" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$BENCH" --make-stream "$WORK/stream.h264" --frames "$FRAMES" --width 1920 --height 1080 >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

ours_line=$("$BENCH" --in "$WORK/stream.h264" --fps 60 2>/dev/null | tail -1)
ours=$(sed -n 's/.*cpu_ms_per_frame=\([0-9.]*\).*/\1/p' <<<"$ours_line")
echo "ivra-viewbench: $ours_line"
gl_line=$("$BENCH" --in "$WORK/stream.h264" --fps 60 --scene-graph opengl 2>/dev/null | tail -1)
gl=$(sed -n 's/.*cpu_ms_per_frame=\([0-9.]*\).*/\1/p' <<<"$gl_line")
echo "ivra-viewbench (OpenGL scene graph, planes in a shader): $gl_line"

best=""
best_name=""
ffplay_gl=""
for renderer in default software opengl opengles2; do
  if [ "$renderer" = default ]; then unset SDL_RENDER_DRIVER; else export SDL_RENDER_DRIVER=$renderer; fi
  if ! /usr/bin/time -f "%U %S %e" -o "$WORK/time" timeout 120 ffplay -hide_banner -loglevel error -autoexit -an \
       -f h264 -framerate 60 -i "$WORK/stream.h264" >/dev/null 2>&1; then
    echo "ffplay ($renderer): did not run"
    continue
  fi
  read -r u s e <"$WORK/time"
  ms=$(awk -v u="$u" -v s="$s" -v f="$FRAMES" 'BEGIN { printf "%.2f", (u + s) * 1000 / f }')
  echo "ffplay ($renderer): cpu_ms_per_frame=$ms wall_s=$e"
  if [ "$renderer" = opengl ]; then ffplay_gl=$ms; fi
  if [ -z "$best" ] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$ms; best_name=$renderer; fi
done
unset SDL_RENDER_DRIVER
[ -n "$best" ] && awk -v o="$ours" -v b="$best" -v n="$best_name" \
  'BEGIN { printf "ratio cpu_per_frame ivra/ffplay(%s, its best here) = %.2f (goal <= 0.5; ours %.2f ms, goal <= 8)\n", n, o / b, o }'
[ -n "$best" ] && [ -n "$gl" ] && awk -v o="$gl" -v b="$best" -v n="$best_name" \
  'BEGIN { printf "ratio cpu_per_frame ivra(OpenGL scene graph, planes)/ffplay(%s) = %.2f (ours %.2f ms)\n", n, o / b, o }'
# The same kind of path in ffplay: SDL's OpenGL renderer also uploads the planes and converts in a shader.
if [ -n "$ffplay_gl" ] && [ -n "$gl" ]; then
  awk -v o="$gl" -v b="$ffplay_gl" \
    'BEGIN { printf "ratio cpu_per_frame ivra(OpenGL scene graph, planes)/ffplay(opengl, planes in a shader too) = %.2f\n", o / b }'
fi
