# The extend scripts' shared helpers (sourced after work, sim and pids are set). SIM_SCREEN and SIM_PROBE
# are the simulated tablet's screen and the point it reports the colour of.

udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Starts the simulated tablet (no input script) for $1 seconds; sets sim_pid and port.
start_sim() {
    "$sim" --session --port 0 --seconds "$1" --rounds 0 --screen "$SIM_SCREEN" --probe "$SIM_PROBE" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    pids+=($sim_pid)
    port=
    for _ in $(seq 100); do grep -q '^port=' "$work/sim.out" && break; sleep 0.1; done
    port=$(sed -n 's/^port=//p' "$work/sim.out")
    [ -n "$port" ] || { echo "FAIL: the simulator did not listen"; cat "$work/sim.out"; exit 1; }
}
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }
near() {  # near RRGGBB RRGGBB tolerance
    local a=$1 b=$2 t=$3 i
    for i in 0 2 4; do
        local d=$(( 16#${a:$i:2} - 16#${b:$i:2} ))
        [ ${d#-} -le "$t" ] || return 1
    done
}
