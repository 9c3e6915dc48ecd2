#!/bin/bash
# The direct-mode session extending the desktop, end to end on a private wide Xvfb (a 1920x1080 monitor on a
# screen with room beside it, as scripts/run.sh sets it up): ivra-direct-demo --extend starts the bus and
# display drivers under ivra-devhost itself, the display controller plugs in a virtual monitor of the
# simulated tablet's size, a window of one colour covers that monitor, and the tablet must decode frames of
# the monitor's size showing that colour. After the session the monitor and the driver host are gone, also
# when the demo is killed in the middle of its session.
set -u
demo=$1 sim=$2
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
command -v xrandr >/dev/null || { echo "SKIP: xrandr is not installed"; exit 77; }
work=$(mktemp -d /tmp/ivra-direct-extend-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
exec 5>"$work/displayfd"
Xvfb -displayfd 5 -screen 0 5760x1080x24 -nolisten tcp -noreset +extension RANDR >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
[ -s "$work/displayfd" ] || { echo "SKIP: Xvfb did not start"; cat "$work/xvfb.log"; exit 77; }
display=":$(head -n1 "$work/displayfd")"
export DISPLAY=$display
xrandr --setmonitor REAL-OUTPUT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || { echo "SKIP: no RandR monitors"; exit 77; }
mkdir -m700 -p "$work/root" "$work/run"
export IVRA_ROOT=$work/root IVRA_RUNTIME_DIR=$work/run
colour=3080C0

virtual_monitors() { xrandr --listmonitors | grep -c ' IVRA-'; }
SIM_SCREEN=1280x720 SIM_PROBE=640,360
. "$(dirname "$0")/extend_common.sh"

# A whole session.
start_sim 14
IVRA_DEMO_LOG=$work/demo.log "$demo" --display "$display" --seconds 10 --manual 127.0.0.1 --tcp-port "$port" \
    --udp-port "$(udp_port)" --extend --window "$colour" >"$work/demo.out" 2>&1
status=$?
wait "$sim_pid"
cat "$work/demo.out" "$work/sim.out"
[ $status -eq 0 ] || { echo "FAIL: ivra-direct-demo ended with $status"; exit 1; }
summary=$(grep '^sessions=' "$work/demo.out")
device=$(grep '^frames=' "$work/sim.out")
probe=$(sed -n 's/^probe=//p' "$work/sim.out")
host=$(sed -n 's/^event: driver host started, process //p' "$work/demo.out")
check '[ "$(val "$summary" sessions)" = 1 ]' "one session"
check 'grep -q "event: virtual monitor plugged in 1280x720+1920+0" "$work/demo.out"' \
    "a virtual monitor of the tablet's size beside the real one"
check '[ "$(val "$device" decoded)" -ge 5 ]' "frames of the virtual monitor decoded (a still monitor is sent again about twice a second)"
check '[ "$(val "$device" decoded)" = "$(val "$device" frames)" ]' "every frame received was decoded"
check '[ "$(val "$device" decode_errors)" = 0 ]' "no decoding errors"
check '[ "$(val "$device" width)" = 1280 ] && [ "$(val "$device" height)" = 720 ]' "frames of the monitor's size"
check '[ -n "$probe" ] && [ "$probe" != none ] && near "$probe" "$colour" 24' \
    "the window on the virtual monitor reaches the tablet ($probe against $colour)"
check 'grep -q "event: virtual monitor unplugged" "$work/demo.out"' "the monitor unplugged at the session's end"
check '[ "$(virtual_monitors)" = 0 ]' "no virtual monitor left on the screen"
check '[ -n "$host" ] && ! kill -0 "$host" 2>/dev/null' "the driver host the demo started is gone"

# Killed in the middle of its session: the driver host goes with it and takes the monitor away.
: >"$work/demo2.out"
start_sim 30
IVRA_DEMO_LOG=$work/demo2.log "$demo" --display "$display" --seconds 25 --manual 127.0.0.1 --tcp-port "$port" \
    --udp-port "$(udp_port)" --extend >"$work/demo2.out" 2>&1 &
demo_pid=$!
pids+=($demo_pid)
for _ in $(seq 200); do grep -q "event: virtual monitor plugged in" "$work/demo2.out" && break; sleep 0.1; done
check 'grep -q "event: virtual monitor plugged in" "$work/demo2.out"' "the second session plugged a monitor in"
check '[ "$(virtual_monitors)" = 1 ]' "the monitor is on the screen while the session runs"
host=$(sed -n 's/^event: driver host started, process //p' "$work/demo2.out")
kill -9 "$demo_pid"
wait "$demo_pid" 2>/dev/null
for _ in $(seq 100); do [ "$(virtual_monitors)" = 0 ] && break; sleep 0.1; done
check '[ "$(virtual_monitors)" = 0 ]' "no virtual monitor left after the demo was killed"
for _ in $(seq 100); do [ -n "$host" ] && kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
check '[ -n "$host" ] && ! kill -0 "$host" 2>/dev/null' "the driver host ended with the killed demo"
kill "$sim_pid" 2>/dev/null
[ $fail -eq 0 ] && echo "PASS"
exit $fail
