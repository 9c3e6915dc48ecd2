#!/bin/bash
# The remote-desktop road end to end with the host in a GNOME Wayland session (a headless compositor of its
# own, a Wayland client showing the block pattern full screen) and the viewer on a private Xvfb display:
# ivra-rds-demo host without --display serves the compositor's monitor; a viewer connects in password mode,
# its window matches the pattern by PSNR, a pointer move and typed text in the viewer window reach the
# Wayland client; then the host goes away mid-stream (SIGTERM) and the viewer ends on its own.
set -u
demo=$1 xprobe=$2 wlprobe=$3
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
work=$(mktemp -d /tmp/ivra-rds-wayland-XXXXXX)
pids=()
. "$(dirname "$0")/../mutter/headless_gnome.sh"
# IVRA_RDS_KEEP=DIR keeps the logs of a run there.
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait "${pids[@]}" 2>/dev/null; stop_headless_gnome
            [ -n "${IVRA_RDS_KEEP:-}" ] && cp -r "$work/." "$IVRA_RDS_KEEP/"; rm -rf "$work"; }
trap cleanup EXIT
wait_for() { local i; for i in $(seq $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done; return 1; }
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# The viewer's X display first (the compositor's helpers take no X display).
exec {fd}>"$work/viewer.displayfd"
Xvfb -displayfd $fd -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >"$work/viewer.xlog" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/viewer.displayfd" ] && break; sleep 0.1; done
[ -s "$work/viewer.displayfd" ] || { echo "SKIP: Xvfb did not start"; cat "$work/viewer.xlog"; exit 77; }
display_viewer=":$(head -n1 "$work/viewer.displayfd")"
start_headless_gnome 1280x720 "$work/gnome" || exit 77
mkdir -m700 -p "$work/host-root" "$work/host-run" "$work/viewer-root" "$work/viewer-run"
hash=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')
token=rds-test-token

"$wlprobe" >"$work/client.out" 2>&1 &
pids+=($!)
wait_for 'grep -q ^ready "$work/client.out"' 20 || { echo "FAIL: the Wayland client did not show"; cat "$work/client.out"; exit 1; }
"$wlprobe" --write-pattern 1280 720 "$work/host.ppm"

IVRA_ROOT=$work/host-root IVRA_RUNTIME_DIR=$work/host-run IVRA_DEMO_LOG=$work/host.log \
    "$demo" host --listen 127.0.0.1:0 --password-hash "$hash" --token "$token" --seconds 120 >"$work/host.out" 2>&1 &
host_pid=$!
pids+=($host_pid)
wait_for 'grep -q "^listening on" "$work/host.out"' 30 || { echo "FAIL: the host did not listen"; cat "$work/host.out"; exit 1; }
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/host.out")

DISPLAY=$display_viewer WAYLAND_DISPLAY= IVRA_ROOT=$work/viewer-root IVRA_RUNTIME_DIR=$work/viewer-run \
    IVRA_DEMO_LOG=$work/v1.log "$demo" viewer --display "$display_viewer" --connect "127.0.0.1:$port" \
    --password-hash "$hash" --token "$token" --seconds 90 >"$work/v1.out" 2>&1 &
viewer_pid=$!
pids+=($viewer_pid)
wait_for 'grep -q "^shown window=" "$work/v1.out"' 40 || { echo "FAIL: the viewer showed nothing"; cat "$work/v1.out" "$work/host.out"; exit 1; }
read -r wx wy ww wh <<<"$(sed -n 's/^shown window=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\) .*/\1 \2 \3 \4/p' "$work/v1.out")"
read -r px py pw ph <<<"$(sed -n 's/.* picture=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\)$/\1 \2 \3 \4/p' "$work/v1.out")"
psnr_ok() {
    "$xprobe" grab --display "$display_viewer" --rect "$((wx + px)),$((wy + py)),$pw,$ph" --out "$work/viewer.ppm"
    psnr=$("$xprobe" psnr "$work/viewer.ppm" "$work/host.ppm" | sed -n 's/^psnr=//p')
    [ -n "$psnr" ] && awk "BEGIN { exit !($psnr >= 25) }"
}
psnr=
check 'wait_for psnr_ok 30' "the viewer window matches the Wayland client's pattern (PSNR $psnr dB, at least 25)"
echo "PSNR viewer window against the compositor's monitor: $psnr dB"

# A pointer move in the viewer window: the Wayland client sees the pointer at the same place.
"$xprobe" move --display "$display_viewer" $((wx + px + pw / 4)) $((wy + py + ph / 4))
near() { local l x y; l=$(grep '^move ' "$work/client.out" | tail -n1); x=$(echo "$l" | cut -d' ' -f2); y=$(echo "$l" | cut -d' ' -f3)
         [ -n "$x" ] && [ $((x > 320 ? x - 320 : 320 - x)) -le 4 ] && [ $((y > 180 ? y - 180 : 180 - y)) -le 4 ]; }
check 'wait_for near 20' "the client's pointer follows the viewer's move to (320,180) ($(grep '^move ' "$work/client.out" | tail -n1))"
# Typed text in the viewer window: its keys reach the client ("key SYM TEXT", TEXT in hex).
"$xprobe" type --display "$display_viewer" ivra26
typed() { grep '^key ' "$work/client.out" | cut -d' ' -f3 | xxd -r -p; }
check 'wait_for "typed | grep -q ivra26" 20' "the typed text reaches the Wayland client ($(typed))"

# The host goes away mid-stream.
kill -TERM $host_pid
wait_for "! kill -0 $host_pid 2>/dev/null" 30
wait $host_pid; hs=$?
check '[ $hs = 0 ]' "the host ended with 0 on SIGTERM, not $hs"
check 'wait_for "! kill -0 $viewer_pid 2>/dev/null" 30' "the viewer ended when the host went away"
wait $viewer_pid; vs=$?
check '[ $vs = 0 ] && grep -q "event: session ended" "$work/v1.out"' "the viewer saw the session end and exited 0 ($vs)"
v1=$(grep '^frames=' "$work/v1.out")
host=$(grep '^frames=' "$work/host.out")
check '[ "$(val "$v1" shown)" -ge 5 ]' "the viewer showed frames ($v1)"
check '[ "$(val "$host" sessions)" -ge 1 ] && [ "$(val "$host" frames)" -ge 5 ]' "the host served the viewer ($host)"
cat "$work/v1.out" "$work/host.out"
[ $fail -eq 0 ] && echo "PASS"
[ $fail -eq 0 ] || { echo "--- host log"; tail -n 40 "$work/host.log"; }
exit $fail
