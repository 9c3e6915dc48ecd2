#!/bin/bash
# The direct-mode session extending a GNOME Wayland desktop, end to end against a headless compositor of
# its own: ivra-direct-demo --extend without --display starts the drivers under ivra-devhost, the display
# controller plugs in a virtual monitor of the simulated tablet's size, which the compositor makes (its
# DisplayConfig lists one more monitor, right of the real one) and a Wayland client moves onto, full
# screen; the tablet must decode frames of the monitor's size showing that client. After the session the
# monitor and the driver host are gone, also when the demo is killed in the middle of its session.
set -u
demo=$1 sim=$2 probe=$3
work=$(mktemp -d /tmp/ivra-direct-extend-wayland-XXXXXX)
pids=()
. "$(dirname "$0")/../mutter/headless_gnome.sh"
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; wait "${pids[@]}" 2>/dev/null; stop_headless_gnome; rm -rf "$work"; }
trap cleanup EXIT
start_headless_gnome 1280x720 "$work/gnome" || exit 77
command -v gdbus >/dev/null || { echo "SKIP: gdbus is not installed"; exit 77; }
mkdir -m700 -p "$work/root" "$work/run"
export IVRA_ROOT=$work/root IVRA_RUNTIME_DIR=$work/run
monitors() {
    gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path /org/gnome/Mutter/DisplayConfig \
        --method org.gnome.Mutter.DisplayConfig.GetCurrentState | grep -o "('Meta-[0-9]*'" | sort -u | wc -l
}
SIM_SCREEN=1024x768 SIM_PROBE=512,384
. "$(dirname "$0")/extend_common.sh"
"$probe" --on-new-screen >"$work/probe.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^ready' "$work/probe.out" && break; sleep 0.1; done
check '[ "$(monitors)" = 1 ]' "one monitor before the session"

# A whole session. The tablet's probe point (512,384) shows the client's block pattern there.
start_sim 14
IVRA_DEMO_LOG=$work/demo.log "$demo" --seconds 10 --manual 127.0.0.1 --tcp-port "$port" --udp-port "$(udp_port)" \
    --extend >"$work/demo.out" 2>&1 &
demo_pid=$!
for _ in $(seq 200); do grep -qs "event: virtual monitor plugged in" "$work/demo.out" && break; sleep 0.1; done
during=$(monitors)
wait "$demo_pid"
status=$?
wait "$sim_pid"
cat "$work/demo.out" "$work/sim.out" "$work/probe.out"
[ $status -eq 0 ] || { echo "FAIL: ivra-direct-demo ended with $status"; exit 1; }
summary=$(grep '^sessions=' "$work/demo.out")
device=$(grep '^frames=' "$work/sim.out")
colour=$(sed -n 's/^probe=//p' "$work/sim.out")
host=$(sed -n 's/^event: driver host started, process //p' "$work/demo.out")
check '[ "$(val "$summary" sessions)" = 1 ]' "one session"
check 'grep -q "event: virtual monitor plugged in 1024x768+1280+0" "$work/demo.out"' \
    "a virtual monitor of the tablet's size right of the real one"
check '[ "$during" = 2 ]' "the compositor lists one more monitor while the session runs ($during)"
check 'grep -q "^moved 1024x768" "$work/probe.out"' "the client moved onto the new monitor"
check '[ "$(val "$device" decoded)" -ge 5 ]' "frames of the virtual monitor decoded"
check '[ "$(val "$device" decoded)" = "$(val "$device" frames)" ]' "every frame received was decoded"
check '[ "$(val "$device" decode_errors)" = 0 ]' "no decoding errors"
check '[ "$(val "$device" width)" = 1024 ] && [ "$(val "$device" height)" = 768 ]' "frames of the monitor's size"
check '[ -n "$colour" ] && [ "$colour" != none ] && near "$colour" BC13E3 24' \
    "the client on the virtual monitor reaches the tablet ($colour against the pattern's BC13E3)"
check 'grep -q "event: virtual monitor unplugged" "$work/demo.out"' "the monitor unplugged at the session's end"
for _ in $(seq 50); do [ "$(monitors)" = 1 ] && break; sleep 0.1; done
check '[ "$(monitors)" = 1 ]' "no virtual monitor left"
check '[ -n "$host" ] && ! kill -0 "$host" 2>/dev/null' "the driver host the demo started is gone"

# Killed in the middle of its session: the driver host goes with it, and the compositor takes the
# monitor away with the host's session.
start_sim 30
IVRA_DEMO_LOG=$work/demo2.log "$demo" --seconds 25 --manual 127.0.0.1 --tcp-port "$port" --udp-port "$(udp_port)" \
    --extend >"$work/demo2.out" 2>&1 &
demo_pid=$!
pids+=($demo_pid)
for _ in $(seq 200); do grep -qs "event: virtual monitor plugged in" "$work/demo2.out" && break; sleep 0.1; done
check '[ "$(monitors)" = 2 ]' "the monitor is there while the second session runs"
host=$(sed -n 's/^event: driver host started, process //p' "$work/demo2.out")
kill -9 "$demo_pid"
wait "$demo_pid" 2>/dev/null
for _ in $(seq 100); do [ "$(monitors)" = 1 ] && break; sleep 0.1; done
check '[ "$(monitors)" = 1 ]' "no virtual monitor left after the demo was killed"
for _ in $(seq 100); do [ -n "$host" ] && kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
check '[ -n "$host" ] && ! kill -0 "$host" 2>/dev/null' "the driver host ended with the killed demo"
kill "$sim_pid" 2>/dev/null
[ $fail -eq 0 ] && echo "PASS"
exit $fail
