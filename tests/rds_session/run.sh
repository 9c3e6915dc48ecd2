#!/bin/bash
# The remote-desktop road end to end on two private Xvfb displays: the host display shows a test client (a
# still pattern, a moving square, a text field); ivra-rds-demo serves it; viewers on the other display
# connect over loopback in password mode, one after another:
#   1. a viewer shows the stream (its window matches the host display by PSNR), the cursor follows, a
#      pointer move and typed text in the viewer window arrive on the host display; it leaves mid-stream;
#   2. a viewer killed mid-stream (no goodbye): the host serves the next one;
#   3. a viewer that starts and stops at once;
#   4. the host goes away mid-stream (SIGTERM): the viewer ends promptly on its own.
# Both processes must end cleanly and leave nothing behind.
set -u
demo=$1 probe=$2
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
work=$(mktemp -d /tmp/ivra-rds-session-XXXXXX)
pids=()
# IVRA_RDS_KEEP=DIR keeps the logs of a run there.
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null
            [ -n "${IVRA_RDS_KEEP:-}" ] && cp -r "$work/." "$IVRA_RDS_KEEP/"; rm -rf "$work"; }
trap cleanup EXIT

start_x() {  # name size -> sets display_<name>
    exec {fd}>"$work/$1.displayfd"
    Xvfb -displayfd $fd -screen 0 "$2"x24 -nolisten tcp -noreset +extension RANDR >"$work/$1.xlog" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/$1.displayfd" ] && break; sleep 0.1; done
    [ -s "$work/$1.displayfd" ] || { echo "SKIP: Xvfb did not start"; cat "$work/$1.xlog"; exit 77; }
    eval "display_$1=:$(head -n1 "$work/$1.displayfd")"
}
# Waits up to $2 seconds (in steps) for the command $1 to succeed.
wait_for() {
    local i
    for i in $(seq $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
    return 1
}
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

start_x host 1280x720
start_x viewer 1920x1080
mkdir -m700 -p "$work/host-root" "$work/host-run" "$work/viewer-root" "$work/viewer-run"
hash=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')
token=rds-test-token

"$probe" scene --display "$display_host" --seconds 200 >"$work/scene.out" 2>&1 &
pids+=($!)
wait_for 'grep -q ^ready "$work/scene.out"' 20 || { echo "FAIL: the test client did not start"; exit 1; }

IVRA_ROOT=$work/host-root IVRA_RUNTIME_DIR=$work/host-run IVRA_DEMO_LOG=$work/host.log \
    "$demo" host --display "$display_host" --listen 127.0.0.1:0 --password-hash "$hash" --token "$token" \
    --seconds 180 >"$work/host.out" 2>&1 &
host_pid=$!
pids+=($host_pid)
wait_for 'grep -q "^listening on" "$work/host.out"' 30 || { echo "FAIL: the host did not listen"; cat "$work/host.out"; exit 1; }
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/host.out")

viewer() {  # name seconds -> runs a viewer in the background, pid in viewer_pid
    IVRA_ROOT=$work/viewer-root IVRA_RUNTIME_DIR=$work/viewer-run IVRA_DEMO_LOG=$work/$1.log \
        "$demo" viewer --display "$display_viewer" --connect "127.0.0.1:$port" --password-hash "$hash" \
        --token "$token" --seconds "$2" >"$work/$1.out" 2>&1 &
    viewer_pid=$!
    pids+=($viewer_pid)
}
ended_within() {  # pid seconds
    wait_for "! kill -0 $1 2>/dev/null" "$2"
}

# 1. The stream, the picture, the cursor and the input.
viewer v1 40
wait_for 'grep -q "^shown window=" "$work/v1.out"' 40 || { echo "FAIL: the viewer showed nothing"; cat "$work/v1.out" "$work/host.out"; exit 1; }
read -r wx wy ww wh <<<"$(sed -n 's/^shown window=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\) .*/\1 \2 \3 \4/p' "$work/v1.out")"
read -r px py pw ph <<<"$(sed -n 's/.* picture=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\)$/\1 \2 \3 \4/p' "$work/v1.out")"
echo "viewer window $wx,$wy ${ww}x$wh, picture $px,$py ${pw}x$ph"
# The window paints its pictures on its own schedule (slowly on a loaded machine): compared until it matches.
psnr_ok() {
    "$probe" grab --display "$display_host" --rect 0,0,1280,720 --out "$work/host.ppm"
    "$probe" grab --display "$display_viewer" --rect "$((wx + px)),$((wy + py)),$pw,$ph" --out "$work/viewer.ppm"
    psnr=$("$probe" psnr "$work/viewer.ppm" "$work/host.ppm" | sed -n 's/^psnr=//p')
    [ -n "$psnr" ] && awk "BEGIN { exit !($psnr >= 25) }"
}
psnr=
if ! wait_for psnr_ok 30; then echo "FAIL: the viewer window matches the host display (PSNR $psnr dB, at least 25)"; fail=1; fi
echo "PSNR viewer window against host display: $psnr dB"

# A pointer move in the viewer window: the host pointer goes to the same place of its display.
tx=$((wx + px + pw / 4)) ty=$((wy + py + ph / 4))
# One move: the viewer holds later moves off for a moment after it places its own cursor.
"$probe" move --display "$display_viewer" $tx $ty
near() { local p; p=$("$probe" pointer --display "$display_host" | sed -n 's/^pointer=//p'); local x=${p%,*} y=${p#*,}
         [ $((x > 320 ? x - 320 : 320 - x)) -le 4 ] && [ $((y > 180 ? y - 180 : 180 - y)) -le 4 ]; }
check 'wait_for near 20' "the host pointer follows the viewer's move to (320,180), it is at $("$probe" pointer --display "$display_host")"
# Typed text in the viewer window: it arrives in the host's test client.
"$probe" type --display "$display_viewer" ivra26
check 'wait_for "grep -q \"^text=.*ivra26\" \"$work/scene.out\"" 20' "the typed text reaches the host's client ($(tail -n1 "$work/scene.out"))"
# The viewer leaves mid-stream (its time ends while frames flow).
check 'ended_within $viewer_pid 60' "the first viewer ended"
wait $viewer_pid; s1=$?
check '[ $s1 = 0 ]' "the first viewer ended with 0, not $s1"
v1=$(grep '^frames=' "$work/v1.out")
check '[ "$(val "$v1" decoded)" -ge 30 ]' "the first viewer decoded frames ($v1)"
check '[ "$(val "$v1" cursor_images)" -ge 1 ] && [ "$(val "$v1" cursor_moves)" -ge 2 ]' "the cursor image and position followed ($v1)"
check '[ "$(val "$v1" pointer_events)" -ge 1 ] && [ "$(val "$v1" key_events)" -ge 6 ]' "the viewer sent its input ($v1)"

# 2. A viewer killed mid-stream.
viewer v2 60
check 'wait_for "grep -q \"^shown window=\" \"$work/v2.out\"" 40' "the second viewer showed the stream"
kill -KILL $viewer_pid; wait $viewer_pid 2>/dev/null

# 3. Start followed at once by stop.
viewer v3 0.05
check 'ended_within $viewer_pid 30' "the viewer that stops at once ended"
wait $viewer_pid 2>/dev/null

# 4. The host goes away mid-stream.
viewer v4 120
check 'wait_for "grep -q \"^shown window=\" \"$work/v4.out\"" 40' "the host served a viewer after the killed one"
kill -TERM $host_pid
check 'ended_within $host_pid 30' "the host ended on SIGTERM"
wait $host_pid; hs=$?
check 'ended_within $viewer_pid 30' "the viewer ended when the host went away"
wait $viewer_pid; s4=$?
check '[ $s4 = 0 ] && grep -q "event: session ended" "$work/v4.out"' "the last viewer saw the session end and exited 0 ($s4)"
check '[ $hs = 0 ]' "the host ended with 0, not $hs"
host=$(grep '^frames=' "$work/host.out")
check '[ "$(val "$host" sessions)" -ge 3 ]' "the host served one viewer after another ($host)"
check '[ "$(val "$host" frames)" -ge 60 ]' "the host sent frames ($host)"

cat "$work/v1.out" "$work/v4.out" "$work/host.out"
[ $fail -eq 0 ] && echo "PASS"
[ $fail -eq 0 ] || { echo "--- host log"; tail -n 60 "$work/host.log"; }
exit $fail
