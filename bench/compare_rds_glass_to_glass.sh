#!/usr/bin/env bash
# Glass to glass on this machine at WxH (default 1920x1080), 60 fps, x264, measured from the pixels: the host
# display shows a frame counter drawn by an X client (ivra-rds-xprobe scene --counter), by default over a
# full-screen animation where every pixel changes every frame (SCENE=square for the still pattern with a
# moving square). A probe (ivra-rds-xprobe watch --host-display) reads, on one clock (CLOCK_MONOTONIC), the
# counter in the viewer's window and the host's own counter in the same instant (the host read just before
# and just after the viewer's agree): the glass-to-glass figure is their difference in frames, its mean,
# p95 and max, and the mean of the first and of the last fifth of the run (growth). Also per value the
# latency in ms from the scene's shown time to its first appearance in the viewer; frames delivered per
# second; CPU (user + system from /proc, with any child processes) per delivered frame of the sending and of
# the showing process, and of both together. Three contenders, one after another on the same two displays:
#   demo:   ivra-rds-demo host -> ivra-rds-demo viewer (loopback TCP, password mode, the viewer window)
#   ivra:   two `ivra` programs signed in to one account of the test account service, the viewer mirroring
#           the host from its devices page (ivra-pair-launch), the picture in the viewer window
#   ffmpeg: ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency -f mpegts udp://127.0.0.1:P
#           into ffplay -fflags nobuffer -flags low_delay -framedrop on the viewer display (the anchor)
# Ratios: ivra/demo, ivra/ffmpeg and demo/ffmpeg of the same run.
# Each frame's stage times (damage, captured, converted, encoded, sent, received, decoded, presented) are
# printed per stage for the demo. VIEWER_ARGS (environment) goes to the demo viewer's command line as it is.
# ANCHOR=0 leaves the anchor out (a long run of the two of ours, e.g. 300 s to see whether the lag grows).
# Usage: bench/compare_rds_glass_to_glass.sh [build folder] [seconds] [WxH]
set -euo pipefail
BUILD=${1:-build}
SECONDS_RUN=${2:-15}
SIZE=${3:-1920x1080}
VIEWER_ARGS=${VIEWER_ARGS:-}
SCENE=${SCENE:-full}
ANCHOR=${ANCHOR:-1}
SCENE_ARGS=()
[ "$SCENE" = full ] && SCENE_ARGS=(--full)
W=${SIZE%x*} H=${SIZE#*x}
DEMO=$BUILD/tests/ivra-rds-demo PROBE=$BUILD/tests/ivra-rds-xprobe PAIR=$BUILD/bench/ivra-pair-launch
for t in "$DEMO" "$PROBE" "$PAIR"; do
    [ -x "$t" ] || { echo "build $t first (ninja -C $BUILD ivra-rds-demo ivra-rds-xprobe ivra-pair-launch)"; exit 1; }
done
command -v ffmpeg >/dev/null && command -v ffplay >/dev/null || { echo "ffmpeg and ffplay are needed for the anchor"; exit 1; }
WORK=$(mktemp -d /tmp/ivra-rds-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

start_x() {
    exec {fd}>"$WORK/$1.fd"
    # 96 dpi: the program's pages at scale 1, where ivra-pair-launch finds the devices page's tiles.
    Xvfb -displayfd $fd -screen 0 "${W}x${H}x24" -dpi 96 -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$WORK/$1.fd" ] && break; sleep 0.1; done
    eval "D_$1=:$(head -n1 "$WORK/$1.fd")"
}
wait_for() { for _ in $(seq $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done; return 1; }
# A process and its descendants.
tree() { local p c; for p in "$@"; do echo "$p"; for c in $(pgrep -P "$p" 2>/dev/null); do tree "$c"; done; done; }
cpu_ticks() { local t=0 p; for p in $(tree "$@"); do t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat 2>/dev/null || echo 0))); done; echo $t; }
start_x host
start_x viewer
mkdir -m700 -p "$WORK/root" "$WORK/run"
export IVRA_ROOT=$WORK/root IVRA_RUNTIME_DIR=$WORK/run
HASH=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')

# measure NAME SENDER_PID RECEIVER_PID RECT: the counter read back for SECONDS_RUN seconds.
measure() {
    local name=$1 a=$2 b=$3 rect=$4
    local a0 a1 b0 b1
    a0=$(cpu_ticks "$a") b0=$(cpu_ticks "$b")
    "$PROBE" watch --display "$D_viewer" --host-display "$D_host" --rect "$rect" --seconds "$SECONDS_RUN" \
        --source-width "$W" --source-height "$H" --out "$WORK/$name.seen"
    a1=$(cpu_ticks "$a") b1=$(cpu_ticks "$b")
    python3 - "$WORK/counter.$name" "$WORK/$name.seen" "$((a1 - a0))" "$((b1 - b0))" "$(getconf CLK_TCK)" \
        "$SECONDS_RUN" "$name" <<'PY' | tee -a "$WORK/results"
import sys
shown = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 2:
        shown.setdefault(int(f[0]), []).append(int(f[1]))
reads = [tuple(map(int, l.split())) for l in open(sys.argv[2]) if len(l.split()) == 3]
# The first time each value is seen in the viewer.
seen, last = [], None
for v, t, _ in reads:
    if v != last:
        seen.append((v, t))
    last = v
# The difference of the host's counter and the viewer's in the same instant, in frames.
lag = [(h - v) % 65536 for v, _, h in reads if h >= 0]
lag = [x for x in lag if x < 600]  # a wrap of the 16-bit counter or a misread, not a 10 s delay
lat = []
for v, t in seen:
    cands = [s for s in shown.get(v, []) if s <= t and t - s < 2_000_000]
    if cands:
        lat.append((t - max(cands)) / 1000.0)
lat.sort()
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
send, show, hz, secs, name = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
fps = len(lat) / secs
per_frame = lambda ticks: ticks * 1000.0 / hz / max(1, len(lat))
fifth = max(1, len(lag) // 5)
mean = lambda v: sum(v) / len(v) if v else float("nan")
lag_sorted = sorted(lag)
print(f"{name} lag_frames_mean={mean(lag):.2f} lag_frames_p95={lag_sorted[int(0.95 * len(lag))] if lag else float('nan')} "
      f"lag_frames_max={max(lag) if lag else float('nan')} lag_frames_first_fifth={mean(lag[:fifth]):.2f} "
      f"lag_frames_last_fifth={mean(lag[-fifth:]):.2f} "
      f"p50_ms={pct(0.5):.1f} p95_ms={pct(0.95):.1f} fps={fps:.1f} cpu_ms_per_frame={per_frame(send + show):.2f} "
      f"cpu_send_ms_per_frame={per_frame(send):.2f} cpu_show_ms_per_frame={per_frame(show):.2f} frames={len(lat)} "
      f"reads={len(lag)}")
if lag:
    buckets = {}
    for x in lag:
        buckets[min(x, 10)] = buckets.get(min(x, 10), 0) + 1
    print(f"{name} pixel_lag_histogram_frames " + " ".join(f"{k}{'+' if k == 10 else ''}:{buckets[k]}" for k in sorted(buckets)),
          file=sys.stderr)
# The same latencies in frames of the 60 fps scene (16.7 ms), as a histogram, on stderr.
if lat:
    frames = [l / (1000.0 / 60) for l in lat]
    buckets = {}
    for f in frames:
        buckets[min(int(f), 10)] = buckets.get(min(int(f), 10), 0) + 1
    hist = " ".join(f"{k}{'+' if k == 10 else ''}:{buckets[k]}" for k in sorted(buckets))
    print(f"{name} first_seen_frames_mean={sum(frames) / len(frames):.2f} first_seen_frames_max={max(frames):.2f} histogram_frames {hist}",
          file=sys.stderr)
PY
}

# The demo programs.
"$PROBE" scene --display "$D_host" --seconds $((SECONDS_RUN + 40)) --counter "$WORK/counter.demo" "${SCENE_ARGS[@]}" >/dev/null &
pids+=($!)
scene=$!
"$DEMO" host --display "$D_host" --listen 127.0.0.1:0 --password-hash "$HASH" --token bench \
    --seconds $((SECONDS_RUN + 30)) --stage-log "$WORK/stages.host" >"$WORK/host.out" 2>&1 &
host=$!
pids+=($host)
wait_for 'grep -q "^listening on" "$WORK/host.out"' 30
PORT=$(sed -n 's/^listening on 127.0.0.1://p' "$WORK/host.out")
"$DEMO" viewer --display "$D_viewer" --connect "127.0.0.1:$PORT" --password-hash "$HASH" --token bench \
    --seconds $((SECONDS_RUN + 20)) --stage-log "$WORK/stages.viewer" $VIEWER_ARGS >"$WORK/viewer.out" 2>&1 &
viewer=$!
pids+=($viewer)
wait_for 'grep -q "^shown window=" "$WORK/viewer.out"' 40
read -r wx wy _ _ <<<"$(sed -n 's/^shown window=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\) .*/\1 \2 \3 \4/p' "$WORK/viewer.out")"
read -r px py pw ph <<<"$(sed -n 's/.* picture=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\)$/\1 \2 \3 \4/p' "$WORK/viewer.out")"
measure demo $host $viewer "$((wx + px)),$((wy + py)),$pw,$ph"
# The viewer first (it writes its stage times as it ends), then the host: both ending at once can
# leave the viewer's window waiting for a GUI thread that already left its loop.
kill $viewer 2>/dev/null || true
wait $viewer 2>/dev/null || true
kill $host $scene 2>/dev/null || true
wait $host $scene 2>/dev/null || true
# Where the time goes: each frame's stage times from both sides (one monotonic clock), joined by the
# frame's capture time; per stage the median, p95 and max of the time since the stage before, in ms.
python3 - "$WORK/stages.host" "$WORK/stages.viewer" <<'PY' || true
import sys
names = ["damage", "captured", "converted", "encoded", "sent", "received", "decoded", "presented"]
frames = {}
for path in sys.argv[1:]:
    try:
        for line in open(path):
            f = line.split()
            if len(f) != 2 + len(names):
                continue
            rec = frames.setdefault(int(f[0]), [0] * len(names) + [0])
            rec[-1] |= int(f[1])
            for i, t in enumerate(f[2:]):
                if int(t):
                    rec[i] = int(t)
    except OSError:
        pass
full = [r for r in frames.values() if all(r[:-1])]
shown = [r for r in full if not r[-1]]
if not shown:
    print("demo stages: no frame passed every stage")
    sys.exit(0)
def q(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]
parts = []
for i in range(1, len(names)):
    d = [(r[i] - r[i - 1]) / 1000.0 for r in shown]
    parts.append(f"{names[i]}:{q(d, 0.5):.2f}/{q(d, 0.95):.2f}/{max(d):.2f}")
total = [(r[-2] - r[0]) / 1000.0 for r in shown]
print(f"demo stage_ms(p50/p95/max)={','.join(parts)} damage_to_presented_p50_ms={q(total, 0.5):.2f} "
      f"p95_ms={q(total, 0.95):.2f} max_ms={max(total):.2f} frames_traced={len(shown)} "
      f"dropped_for_newer={len(full) - len(shown)}")
PY

# The program, twice: the host's main window first, then the animation over it, then the mirror. When it
# does not get there, the reason and both programs' last log lines, and the run goes on with the anchor.
pair_failed() {
    echo "ivra: not measured: $(cat "$WORK/pair.err")" >&2
    for side in host viewer; do
        echo "--- $side log tail" >&2
        tail -n 15 "$WORK/pair/$side/tmp/ivra.log" >&2 2>/dev/null || true
    done
    return 1
}
measure_pair() {
    "$PAIR" --host-display "$D_host" --viewer-display "$D_viewer" --folder "$WORK/pair" \
        --seconds $((SECONDS_RUN + 200)) >"$WORK/pair.out" 2>"$WORK/pair.err" &
    pair=$!
    pids+=($pair)
    wait_for 'grep -q "^host window shown" "$WORK/pair.out" || ! kill -0 $pair 2>/dev/null' 150
    grep -q "^host window shown" "$WORK/pair.out" || { pair_failed; return 1; }
    "$PROBE" scene --display "$D_host" --seconds $((SECONDS_RUN + 190)) --counter "$WORK/counter.ivra" "${SCENE_ARGS[@]}" >/dev/null &
    scene=$!
    pids+=($scene)
    wait_for 'grep -q "^shown window=" "$WORK/pair.out" || ! kill -0 $pair 2>/dev/null' 150
    grep -q "^shown window=" "$WORK/pair.out" || { pair_failed; return 1; }
    local hostpid viewerpid
    read -r hostpid viewerpid <<<"$(sed -n 's/^host pid=\([0-9]*\) viewer pid=\([0-9]*\)$/\1 \2/p' "$WORK/pair.out")"
    read -r wx wy _ _ <<<"$(sed -n 's/^shown window=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\) .*/\1 \2 \3 \4/p' "$WORK/pair.out")"
    read -r px py pw ph <<<"$(sed -n 's/^shown .* picture=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\)$/\1 \2 \3 \4/p' "$WORK/pair.out")"
    measure ivra "$hostpid" "$viewerpid" "$((wx + px)),$((wy + py)),$pw,$ph"
}
measure_pair || true
# The launcher stops the viewer, then the host ("host exit=0 viewer exit=0" when both ended cleanly).
kill $pair 2>/dev/null || true
wait $pair 2>/dev/null || true
grep -h "^host exit=" "$WORK/pair.out" >&2 || true
kill $scene 2>/dev/null || true
wait $scene 2>/dev/null || true

# The anchor, same animation, same displays.
if [ "$ANCHOR" != 0 ]; then
    "$PROBE" scene --display "$D_host" --seconds $((SECONDS_RUN + 40)) --counter "$WORK/counter.ffmpeg" "${SCENE_ARGS[@]}" >/dev/null &
    scene=$!
    pids+=($scene)
    UDP=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    DISPLAY=$D_viewer ffplay -hide_banner -loglevel error -fflags nobuffer -flags low_delay -framedrop -noborder \
        -left 0 -top 0 -x "$W" -y "$H" -i "udp://127.0.0.1:$UDP?fifo_size=100000&overrun_nonfatal=1" 2>"$WORK/ffplay.err" &
    play=$!
    pids+=($play)
    ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -framerate 60 -video_size "$SIZE" -i "$D_host" \
        -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f mpegts "udp://127.0.0.1:$UDP?pkt_size=1316" &
    grab=$!
    pids+=($grab)
    # ffplay opens its window once it has seen a key frame and probed the stream (up to its 5 s analysis and a
    # key-frame interval of x264's): the counter is read once before the measured run starts.
    ffplay_shows() {
        "$PROBE" watch --display "$D_viewer" --rect "0,0,$W,$H" --seconds 0.5 --source-width "$W" --source-height "$H" \
            --out "$WORK/ffplay.first" && [ -s "$WORK/ffplay.first" ]
    }
    wait_for ffplay_shows 15 || { echo "ffplay shows no picture:"; tail -5 "$WORK/ffplay.err"; }
    sleep 3  # past the frames it drops while it catches up after the probe
    measure ffmpeg $grab $play "0,0,$W,$H"
fi

echo
python3 - "$WORK/results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    f = line.split()
    r[f[0]] = {k: float(v) for k, v in (x.split("=") for x in f[1:])}
keys = ("lag_frames_mean", "lag_frames_max", "p50_ms", "p95_ms", "fps", "cpu_ms_per_frame", "cpu_send_ms_per_frame", "cpu_show_ms_per_frame")
for top, bottom in (("ivra", "demo"), ("ivra", "ffmpeg"), ("demo", "ffmpeg")):
    t, b = r.get(top), r.get(bottom)
    if not (t and b):
        continue
    for k in keys:
        print(f"ratio {top}/{bottom} {k}: {t[k] / b[k]:.2f}" if b[k] else f"ratio {top}/{bottom} {k}: n/a")
PY
