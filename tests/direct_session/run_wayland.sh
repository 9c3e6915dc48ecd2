#!/bin/bash
# The direct-mode session end to end in a GNOME Wayland session (a headless compositor of its own): a
# Wayland client shows a moving pattern full screen, the simulated tablet listens on loopback, and
# ivra-direct-demo without --display connects to it, streams the compositor's monitor through its
# screen-cast service and injects the tablet's touches, pencil strokes and keys through its remote-desktop
# service. The tablet must decode every frame, and the touches, keys and strokes must reach the client.
set -u
demo=$1 sim=$2 probe=$3
work=$(mktemp -d /tmp/ivra-direct-wayland-XXXXXX)
pids=()
. "$(dirname "$0")/../mutter/headless_gnome.sh"
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait "${pids[@]}" 2>/dev/null; stop_headless_gnome; rm -rf "$work"; }
trap cleanup EXIT
start_headless_gnome 1280x720 "$work/gnome" || exit 77
mkdir -m700 -p "$work/root" "$work/run"
export IVRA_ROOT=$work/root IVRA_RUNTIME_DIR=$work/run

"$probe" --animate 30 >"$work/probe.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^ready' "$work/probe.out" && break; sleep 0.1; done
grep -q '^ready' "$work/probe.out" || { echo "FAIL: the Wayland client did not show"; cat "$work/probe.out"; exit 1; }
"$sim" --session --port 0 --seconds 16 --rounds 3 >"$work/sim.out" 2>&1 &
pids+=($!)
sim_pid=$!
for _ in $(seq 100); do grep -q '^port=' "$work/sim.out" && break; sleep 0.1; done
port=$(sed -n 's/^port=//p' "$work/sim.out")
[ -n "$port" ] || { echo "FAIL: the simulator did not listen"; cat "$work/sim.out"; exit 1; }
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

IVRA_DEMO_LOG=$work/demo.log "$demo" --seconds 10 --manual 127.0.0.1 --tcp-port "$port" --udp-port "$udp" \
    >"$work/demo.out" 2>&1
status=$?
wait "$sim_pid"
cat "$work/demo.out" "$work/sim.out"
[ $status -eq 0 ] || { echo "FAIL: ivra-direct-demo ended with $status"; exit 1; }

summary=$(grep '^sessions=' "$work/demo.out")
device=$(grep '^frames=' "$work/sim.out")
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
seen() { grep -c "^$1" "$work/probe.out"; }
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }
check '[ "$(val "$summary" sessions)" = 1 ]' "one session"
check '[ "$(val "$device" decoded)" -ge 50 ]' "at least 50 frames decoded (the compositor's pictures of a moving client)"
check '[ "$(val "$device" decoded)" = "$(val "$device" frames)" ]' "every frame received was decoded"
check '[ "$(val "$device" decode_errors)" = 0 ]' "no decoding errors"
check '[ "$(val "$device" width)" = 1280 ] && [ "$(val "$device" height)" = 720 ]' "frames of the monitor's size"
check '[ "$(val "$summary" touches)" = 3 ] && [ "$(seen "touch down")" -ge 3 ]' \
    "three touches injected and reached the client ($(seen "touch down") seen)"
check '[ "$(val "$summary" keys)" = 3 ] && [ "$(seen "key ")" -ge 3 ]' "three keys injected and reached the client ($(seen "key ") seen)"
check '[ "$(val "$summary" pen)" -ge 3 ] && [ "$(seen "press 1")" -ge 1 ]' \
    "pencil strokes injected and reached the client as the pointer ($(seen "press 1") presses seen)"
check 'grep -q "event: session ended" "$work/demo.out"' "the session ended once"
[ $fail -eq 0 ] && echo "PASS"
exit $fail
