#!/bin/bash
# A remote-desktop session whose X server goes away (as at a log-out), on either side:
#   1. the host's X server ends while it serves a viewer; the host goes on without it and, told to end
#      (SIGTERM), ends within 5 s with status 0 and its log's last line; the viewer sees the session end;
#   2. the viewer's X server ends while it shows the stream: the viewer ends within 5 s on its own, with
#      status 0 and its log's last line, and the host serves on until it is told to end.
set -u
demo=$1
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
work=$(mktemp -d /tmp/ivra-rds-xgone-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; wait 2>/dev/null
            [ -n "${IVRA_RDS_KEEP:-}" ] && cp -r "$work/." "$IVRA_RDS_KEEP/"; rm -rf "$work"; }
trap cleanup EXIT

start_x() {  # name size -> sets display_<name> and xpid_<name>
    exec {fd}>"$work/$1.displayfd"
    Xvfb -displayfd $fd -screen 0 "$2"x24 -nolisten tcp -noreset +extension RANDR >"$work/$1.xlog" 2>&1 &
    local pid=$!
    pids+=($pid)
    for _ in $(seq 100); do [ -s "$work/$1.displayfd" ] && break; sleep 0.1; done
    [ -s "$work/$1.displayfd" ] || { echo "SKIP: Xvfb did not start"; cat "$work/$1.xlog"; exit 77; }
    eval "display_$1=:$(head -n1 "$work/$1.displayfd")"
    eval "xpid_$1=$pid"
}
wait_for() {  # command seconds
    local i
    for i in $(seq $(( $2 * 10 ))); do eval "$1" && return 0; sleep 0.1; done
    return 1
}
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }
ended_within() { wait_for "! kill -0 $1 2>/dev/null" "$2"; }
last_log_line() { tail -n 1 "$1" 2>/dev/null | sed 's/.*\] *//; s/^[^A-Za-z]*//'; }

mkdir -m700 -p "$work/host-root" "$work/host-run" "$work/viewer-root" "$work/viewer-run"
hash=$(head -c 64 /dev/urandom | od -An -tx1 | tr -d ' \n')
token=rds-test-token

start_host() {  # name -> host_pid, port
    IVRA_ROOT=$work/host-root IVRA_RUNTIME_DIR=$work/host-run IVRA_DEMO_LOG=$work/$1.log \
        "$demo" host --display "$display_hx" --listen 127.0.0.1:0 --password-hash "$hash" --token "$token" \
        --seconds 120 >"$work/$1.out" 2>&1 &
    host_pid=$!
    pids+=($host_pid)
    wait_for "grep -q '^listening on' '$work/$1.out'" 30 || { echo "FAIL: the host did not listen"; cat "$work/$1.out"; exit 1; }
    port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/$1.out")
}
start_viewer() {  # name -> viewer_pid
    IVRA_ROOT=$work/viewer-root IVRA_RUNTIME_DIR=$work/viewer-run IVRA_DEMO_LOG=$work/$1.log \
        "$demo" viewer --display "$display_vx" --connect "127.0.0.1:$port" --password-hash "$hash" \
        --token "$token" --seconds 120 >"$work/$1.out" 2>&1 &
    viewer_pid=$!
    pids+=($viewer_pid)
    wait_for "grep -q '^shown window=' '$work/$1.out'" 40 || { echo "FAIL: the viewer $1 showed nothing"; cat "$work/$1.out"; exit 1; }
}

# 1. The host's X server goes away mid-stream.
start_x hx 1280x720
start_x vx 1280x720
start_host h1
start_viewer v1
kill -KILL $xpid_hx; wait $xpid_hx 2>/dev/null
sleep 2  # the host's capture, cursor and input meet the lost server
check 'kill -0 $host_pid 2>/dev/null' "the host goes on without its X server"
kill -TERM $host_pid
check 'ended_within $host_pid 5' "the host ended within 5 s of SIGTERM after its X server went away"
wait $host_pid; hs=$?
check '[ $hs = 0 ]' "the host ended with 0, not $hs"
check 'grep -q "^frames=" "$work/h1.out"' "the host wrote its summary ($(tail -n 1 "$work/h1.out"))"
check '[ "$(last_log_line "$work/h1.log")" = "Logging stopped." ]' "the host's log ends with its last line ($(tail -n 1 "$work/h1.log"))"
check 'ended_within $viewer_pid 30' "the viewer ended when the host went away"
wait $viewer_pid; vs=$?
check '[ $vs = 0 ]' "that viewer ended with 0, not $vs"

# 2. The viewer's X server goes away while it shows the stream.
start_x hx 1280x720
start_host h2
start_viewer v2
kill -KILL $xpid_vx; wait $xpid_vx 2>/dev/null
check 'ended_within $viewer_pid 5' "the viewer ended within 5 s of losing its X server"
wait $viewer_pid; vs=$?
check '[ $vs = 0 ]' "the viewer ended with 0, not $vs"
check 'grep -q "^frames=" "$work/v2.out"' "the viewer wrote its summary ($(tail -n 1 "$work/v2.out"))"
check '[ "$(last_log_line "$work/v2.log")" = "Logging stopped." ]' "the viewer's log ends with its last line ($(tail -n 1 "$work/v2.log"))"
check 'kill -0 $host_pid 2>/dev/null' "the host serves on"
kill -TERM $host_pid
check 'ended_within $host_pid 5' "the host ended within 5 s of SIGTERM"
wait $host_pid; hs=$?
check '[ $hs = 0 ]' "the host ended with 0, not $hs"

cat "$work/h1.out" "$work/v1.out" "$work/h2.out" "$work/v2.out"
[ $fail -eq 0 ] && echo "PASS"
[ $fail -eq 0 ] || { echo "--- host log"; tail -n 30 "$work/h1.log"; echo "--- viewer log"; tail -n 30 "$work/v2.log"; }
exit $fail
