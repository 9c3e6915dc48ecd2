#!/bin/bash
# A viewer extending the host's desktop, end to end on two private Xvfb displays: the host display is a
# 1920x1080 monitor on a screen with room beside it, covered by the test client's pattern; ivra-rds-demo
# serves it; a viewer started with --extend 1600x900 asks for a virtual monitor of that size. While it is
# connected the host display lists one more monitor, 1600x900 beside the desktop, and the viewer window
# shows that monitor's part of the host screen (by PSNR) and its pointer moves land on it; after the viewer ends the monitor is gone, also
# when the viewer is killed mid-session, and the host serves the next viewer.
set -u
demo=$1 probe=$2
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
command -v xrandr >/dev/null || { echo "SKIP: xrandr is not installed"; exit 77; }
work=$(mktemp -d /tmp/ivra-rds-extend-XXXXXX)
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
wait_for() {  # command seconds
    local i
    for i in $(seq $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
    return 1
}
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }

start_x host 3520x1080
start_x viewer 1920x1080
DISPLAY=$display_host xrandr --setmonitor REAL-OUTPUT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 ||
    { echo "SKIP: no RandR monitors"; exit 77; }
monitors() { DISPLAY=$display_host xrandr --listmonitors | sed -n 's/^Monitors: //p'; }
virtual_beside() { DISPLAY=$display_host xrandr --listmonitors | grep -q ' 1600/[0-9]*x900/[0-9]*+1920+0 '; }
desktop=$(monitors)
mkdir -m700 -p "$work/host-root" "$work/host-run" "$work/viewer-root" "$work/viewer-run"
hash=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')
token=rds-test-token

"$probe" scene --display "$display_host" --seconds 200 >"$work/scene.out" 2>&1 &
pids+=($!)
wait_for 'grep -q ^ready "$work/scene.out"' 20 || { echo "FAIL: the test client did not start"; exit 1; }

IVRA_ROOT=$work/host-root IVRA_RUNTIME_DIR=$work/host-run IVRA_DEMO_LOG=$work/host.log \
    "$demo" host --display "$display_host" --listen 127.0.0.1:0 --password-hash "$hash" --token "$token" \
    --seconds 150 >"$work/host.out" 2>&1 &
host_pid=$!
pids+=($host_pid)
wait_for 'grep -q "^listening on" "$work/host.out"' 30 || { echo "FAIL: the host did not listen"; cat "$work/host.out"; exit 1; }
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/host.out")

viewer() {  # name seconds -> runs an extending viewer in the background, pid in viewer_pid
    IVRA_ROOT=$work/viewer-root IVRA_RUNTIME_DIR=$work/viewer-run IVRA_DEMO_LOG=$work/$1.log \
        "$demo" viewer --display "$display_viewer" --connect "127.0.0.1:$port" --password-hash "$hash" \
        --token "$token" --seconds "$2" --extend 1600x900 >"$work/$1.out" 2>&1 &
    viewer_pid=$!
    pids+=($viewer_pid)
}

# 1. A whole session: the monitor is there while the viewer is, the window shows it, it goes after.
viewer v1 25
wait_for 'grep -q "^shown window=" "$work/v1.out"' 60 ||
    { echo "FAIL: the viewer showed nothing"; cat "$work/v1.out" "$work/host.out"; tail -n 60 "$work/host.log"; exit 1; }
check '[ "$(monitors)" = $((desktop + 1)) ]' "one more monitor while the viewer is connected ($(monitors) against $desktop)"
check 'virtual_beside' "a 1600x900 monitor beside the desktop: $(DISPLAY=$display_host xrandr --listmonitors | tr '\n' ' ')"
read -r wx wy ww wh <<<"$(sed -n 's/^shown window=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\) .*/\1 \2 \3 \4/p' "$work/v1.out")"
read -r px py pw ph <<<"$(sed -n 's/.* picture=\([0-9-]*\),\([0-9-]*\),\([0-9]*\),\([0-9]*\)$/\1 \2 \3 \4/p' "$work/v1.out")"
echo "viewer window $wx,$wy ${ww}x$wh, picture $px,$py ${pw}x$ph"
psnr_ok() {
    "$probe" grab --display "$display_host" --rect 1920,0,1600,900 --out "$work/monitor.ppm"
    "$probe" grab --display "$display_viewer" --rect "$((wx + px)),$((wy + py)),$pw,$ph" --out "$work/viewer.ppm"
    psnr=$("$probe" psnr "$work/viewer.ppm" "$work/monitor.ppm" | sed -n 's/^psnr=//p')
    [ -n "$psnr" ] && awk "BEGIN { exit !($psnr >= 25) }"
}
psnr=
if ! wait_for psnr_ok 30; then echo "FAIL: the viewer window shows the virtual monitor (PSNR $psnr dB, at least 25)"; fail=1; fi
echo "PSNR viewer window against the virtual monitor: $psnr dB"
# Against the real monitor it must not match as well: the window shows the new monitor, not the desktop.
"$probe" grab --display "$display_host" --rect 0,0,1600,900 --out "$work/real.ppm"
other=$("$probe" psnr "$work/viewer.ppm" "$work/real.ppm" | sed -n 's/^psnr=//p')
echo "PSNR viewer window against the real monitor: $other dB"
check '[ -n "$other" ] && awk "BEGIN { exit !($other < $psnr) }"' "the window shows the virtual monitor rather than the real one ($other dB, $psnr dB)"
# A pointer move in the viewer window lands at the same place of the virtual monitor on the host.
"$probe" move --display "$display_viewer" $((wx + px + pw / 4)) $((wy + py + ph / 4))
near() { local p; p=$("$probe" pointer --display "$display_host" | sed -n 's/^pointer=//p'); local x=${p%,*} y=${p#*,}
         [ $((x > 2320 ? x - 2320 : 2320 - x)) -le 6 ] && [ $((y > 225 ? y - 225 : 225 - y)) -le 6 ]; }
check 'wait_for near 20' "the host pointer follows the viewer's move to (2320,225) on the virtual monitor, it is at $("$probe" pointer --display "$display_host")"
check 'wait_for "! kill -0 $viewer_pid 2>/dev/null" 60' "the viewer ended at its time"
wait $viewer_pid; s1=$?
check '[ $s1 = 0 ]' "the viewer ended with 0, not $s1"
# The host's pointer on the virtual monitor reached the viewer as cursor packets; the host's interface
# heard of the display as a landscape one of this connection.
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
summary=$(grep '^frames=' "$work/v1.out" | tail -n1)
check '[ "$(val "$summary" cursor_moves)" -ge 1 ]' "the viewer got the virtual monitor's cursor ($summary)"
check 'grep -q "^event: display started 31 " "$work/host.out"' "the host told its interface that the display started"
check 'wait_for "[ \"\$(monitors)\" = $desktop ]" 20' "no virtual monitor left after the viewer ended ($(monitors))"

# 2. A viewer killed mid-session: the host unplugs its monitor and serves the next one.
viewer v2 60
check 'wait_for virtual_beside 60' "the monitor of the second viewer"
check 'wait_for "grep -q \"^shown window=\" \"$work/v2.out\"" 60' "the second viewer showed its monitor"
kill -KILL $viewer_pid; wait $viewer_pid 2>/dev/null
check 'wait_for "[ \"\$(monitors)\" = $desktop ]" 30' "no virtual monitor left after the viewer was killed ($(monitors))"

# The host's own end: nothing stays plugged in, no driver host is left.
kill -TERM $host_pid
check 'wait_for "! kill -0 $host_pid 2>/dev/null" 30' "the host ended on SIGTERM"
wait $host_pid; hs=$?
check '[ $hs = 0 ]' "the host ended with 0, not $hs"
driver=$(sed -n 's/^event: driver host started, process //p' "$work/host.out" | head -n1)
check '[ -z "$driver" ] || ! kill -0 "$driver" 2>/dev/null' "the driver host the demo started is gone"
check '[ "$(monitors)" = $desktop ]' "no virtual monitor left on the host display"

cat "$work/v1.out" "$work/host.out"
[ $fail -eq 0 ] && echo "PASS"
[ $fail -eq 0 ] || { echo "--- host log"; tail -n 80 "$work/host.log"; }
exit $fail
