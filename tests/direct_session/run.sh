#!/bin/bash
# The direct-mode session end to end on a private Xvfb display: an animation plays, the simulated tablet
# listens on loopback, ivra-direct-demo connects to it by its address, streams the display and injects the
# tablet's touches, pencil strokes and keys. The tablet must decode every frame without error and the
# pointer must end within the last round's finger and pencil positions (the frame is the screen, so
# positions map one to one).
set -u
demo=$1 sim=$2 animate=$3
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
work=$(mktemp -d /tmp/ivra-direct-session-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
exec 5>"$work/displayfd"
Xvfb -displayfd 5 -screen 0 1280x720x24 -nolisten tcp -noreset +extension RANDR >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
[ -s "$work/displayfd" ] || { echo "SKIP: Xvfb did not start"; cat "$work/xvfb.log"; exit 77; }
display=":$(head -n1 "$work/displayfd")"
export DISPLAY=$display
mkdir -m700 -p "$work/root" "$work/run"
export IVRA_ROOT=$work/root IVRA_RUNTIME_DIR=$work/run

"$animate" --display "$display" --seconds 20 --fps 30 &
pids+=($!)
"$sim" --session --port 0 --seconds 16 --rounds 3 >"$work/sim.out" 2>&1 &
pids+=($!)
sim_pid=$!
for _ in $(seq 100); do grep -q '^port=' "$work/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^port=//p' "$work/sim.out")
[ -n "$port" ] || { echo "FAIL: the simulator did not listen"; cat "$work/sim.out"; exit 1; }
# A free UDP port for the announcements nobody sends here.
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

IVRA_DEMO_LOG=$work/demo.log "$demo" --display "$display" --seconds 10 --manual 127.0.0.1 --tcp-port "$port" \
    --udp-port "$udp" >"$work/demo.out" 2>&1
status=$?
wait "$sim_pid"
cat "$work/demo.out" "$work/sim.out"
[ $status -eq 0 ] || { echo "FAIL: ivra-direct-demo ended with $status"; exit 1; }

summary=$(grep '^sessions=' "$work/demo.out")
device=$(grep '^frames=' "$work/sim.out")
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }
check '[ "$(val "$summary" sessions)" = 1 ]' "one session"
check '[ "$(val "$device" decoded)" -ge 100 ]' "at least 100 frames decoded (about 10 s at 30 frames/s)"
check '[ "$(val "$device" decoded)" = "$(val "$device" frames)" ]' "every frame received was decoded"
check '[ "$(val "$device" decode_errors)" = 0 ]' "no decoding errors"
check '[ "$(val "$device" width)" = 1280 ] && [ "$(val "$device" height)" = 720 ]' "frames of the display size"
check '[ "$(val "$summary" frames)" -ge "$(val "$device" frames)" ]' "the host sent what the device got"
check '[ "$(val "$summary" touches)" = 3 ] && [ "$(val "$device" touches)" = 3 ]' "three touches injected"
check '[ "$(val "$summary" keys)" = 3 ]' "three keys injected"
check '[ "$(val "$summary" pen)" -ge 3 ]' "pencil strokes injected"
pointer=$(val "$summary" pointer)
px=${pointer%,*} py=${pointer#*,}
check '[ "$px" -ge 576 ] && [ "$px" -le 606 ] && [ "$py" -ge 360 ] && [ "$py" -le 400 ]' \
    "the pointer ends within the last round's touch and pencil stroke (576..606, 360..400), not at $pointer"
check 'grep -q "event: session ended" "$work/demo.out"' "the session ended once"
[ $fail -eq 0 ] && echo "PASS"
exit $fail
