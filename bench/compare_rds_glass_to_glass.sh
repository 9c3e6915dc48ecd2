#!/usr/bin/env bash
# Glass to glass on this machine at WxH (default 1920x1080), 60 fps, x264: the host display shows a frame
# counter (ivra-rds-xprobe scene --counter, each frame's shown time logged); the viewer's window is read
# back (ivra-rds-xprobe watch, the first time each counter value appears). Per value: latency = appearance
# in the viewer - appearance on the host (one clock, CLOCK_MONOTONIC); frames delivered per second; CPU of
# both processes (user + system from /proc) per delivered frame.
#   ours:   ivra-rds-demo host -> ivra-rds-demo viewer (loopback TCP, password mode, the viewer window)
#   anchor: ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency -f mpegts udp://127.0.0.1:P
#           into ffplay -fflags nobuffer -flags low_delay -framedrop on the viewer display
# Each frame's stage times (damage, captured, converted, encoded, sent, received, decoded, presented) are
# printed per stage for ours. VIEWER_ARGS (environment) goes to our viewer's command line as it is.
# Usage: bench/compare_rds_glass_to_glass.sh [build folder] [seconds] [WxH]
set -euo pipefail
BUILD=${1:-build}
SECONDS_RUN=${2:-15}
SIZE=${3:-1920x1080}
VIEWER_ARGS=${VIEWER_ARGS:-}
W=${SIZE%x*} H=${SIZE#*x}
DEMO=$BUILD/tests/ivra-rds-demo PROBE=$BUILD/tests/ivra-rds-xprobe
for t in "$DEMO" "$PROBE"; do [ -x "$t" ] || { echo "build $t first (ninja -C $BUILD ivra-rds-demo ivra-rds-xprobe)"; exit 1; }; done
command -v ffmpeg >/dev/null && command -v ffplay >/dev/null || { echo "ffmpeg and ffplay are needed for the anchor"; exit 1; }
WORK=$(mktemp -d /tmp/ivra-rds-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

start_x() {
    exec {fd}>"$WORK/$1.fd"
    Xvfb -displayfd $fd -screen 0 "${W}x${H}x24" -nolisten tcp -noreset +extension RANDR >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$WORK/$1.fd" ] && break; sleep 0.1; done
    eval "D_$1=:$(head -n1 "$WORK/$1.fd")"
}
wait_for() { for _ in $(seq $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done; return 1; }
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' /proc/$p/stat 2>/dev/null || echo 0))); done; echo $t; }
start_x host
start_x viewer
mkdir -m700 -p "$WORK/root" "$WORK/run"
export IVRA_ROOT=$WORK/root IVRA_RUNTIME_DIR=$WORK/run
HASH=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')

# measure NAME SENDER_PID RECEIVER_PID RECT: the counter read back for SECONDS_RUN seconds.
measure() {
    local name=$1 a=$2 b=$3 rect=$4
    local c0 c1
    c0=$(cpu_ticks "$a" "$b")
    "$PROBE" watch --display "$D_viewer" --rect "$rect" --seconds "$SECONDS_RUN" --source-width "$W" \
        --source-height "$H" --out "$WORK/$name.seen"
    c1=$(cpu_ticks "$a" "$b")
    python3 - "$WORK/counter.$name" "$WORK/$name.seen" "$((c1 - c0))" "$(getconf CLK_TCK)" "$SECONDS_RUN" "$name" <<'PY' | tee -a "$WORK/results"
import sys
shown = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 2:
        shown.setdefault(int(f[0]), []).append(int(f[1]))
seen = [tuple(map(int, l.split())) for l in open(sys.argv[2]) if len(l.split()) == 2]
lat = []
for v, t in seen:
    cands = [s for s in shown.get(v, []) if s <= t and t - s < 2_000_000]
    if cands:
        lat.append((t - max(cands)) / 1000.0)
lat.sort()
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
ticks, hz, secs, name = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6]
fps = len(lat) / secs
cpu_ms = ticks * 1000.0 / hz
print(f"{name} p50_ms={pct(0.5):.1f} p95_ms={pct(0.95):.1f} fps={fps:.1f} cpu_ms_per_frame={cpu_ms / max(1, len(lat)):.2f} frames={len(lat)}")
# The same latencies in frames of the 60 fps scene (16.7 ms), as a histogram, on stderr.
if lat:
    frames = [l / (1000.0 / 60) for l in lat]
    buckets = {}
    for f in frames:
        buckets[min(int(f), 10)] = buckets.get(min(int(f), 10), 0) + 1
    hist = " ".join(f"{k}{'+' if k == 10 else ''}:{buckets[k]}" for k in sorted(buckets))
    print(f"{name} frames_mean={sum(frames) / len(frames):.2f} frames_max={max(frames):.2f} histogram_frames {hist}",
          file=sys.stderr)
PY
}

# Ours.
"$PROBE" scene --display "$D_host" --seconds $((SECONDS_RUN + 40)) --counter "$WORK/counter.ours" >/dev/null &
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
measure ours $host $viewer "$((wx + px)),$((wy + py)),$pw,$ph"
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
    print("ours stages: no frame passed every stage")
    sys.exit(0)
def q(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]
parts = []
for i in range(1, len(names)):
    d = [(r[i] - r[i - 1]) / 1000.0 for r in shown]
    parts.append(f"{names[i]}:{q(d, 0.5):.2f}/{q(d, 0.95):.2f}/{max(d):.2f}")
total = [(r[-2] - r[0]) / 1000.0 for r in shown]
print(f"ours stage_ms(p50/p95/max)={','.join(parts)} damage_to_presented_p50_ms={q(total, 0.5):.2f} "
      f"p95_ms={q(total, 0.95):.2f} max_ms={max(total):.2f} frames_traced={len(shown)} "
      f"dropped_for_newer={len(full) - len(shown)}")
PY

# The anchor, same animation, same displays.
"$PROBE" scene --display "$D_host" --seconds $((SECONDS_RUN + 40)) --counter "$WORK/counter.ffmpeg" >/dev/null &
scene=$!
pids+=($scene)
UDP=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
DISPLAY=$D_viewer ffplay -hide_banner -loglevel error -fflags nobuffer -flags low_delay -framedrop -noborder \
    -left 0 -top 0 -x "$W" -y "$H" -i "udp://127.0.0.1:$UDP?fifo_size=100000&overrun_nonfatal=1" &
play=$!
pids+=($play)
ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -framerate 60 -video_size "$SIZE" -i "$D_host" \
    -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f mpegts "udp://127.0.0.1:$UDP?pkt_size=1316" &
grab=$!
pids+=($grab)
sleep 3  # ffplay opens its window once the stream's first key frame arrived
measure ffmpeg $grab $play "0,0,$W,$H"

echo
python3 - "$WORK/results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    f = line.split()
    r[f[0]] = {k: float(v) for k, v in (x.split("=") for x in f[1:])}
o, a = r.get("ours"), r.get("ffmpeg")
if o and a:
    for k in ("p50_ms", "p95_ms", "fps", "cpu_ms_per_frame"):
        print(f"ratio ours/ffmpeg {k}: {o[k] / a[k]:.2f}" if a[k] else f"ratio ours/ffmpeg {k}: n/a")
PY
