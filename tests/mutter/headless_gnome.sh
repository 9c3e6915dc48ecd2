# Sourced by the scripts that need a GNOME Wayland session: start_headless_gnome WxH DIR starts a private
# session bus, PipeWire, wireplumber and a headless mutter with one virtual monitor of that size, all in a
# runtime folder under DIR, and exports what their clients need (no X display beside them). The daemons'
# process ids are appended to the array gnome_pids, in start order; stop_headless_gnome ends them in
# reverse. Returns 77 (the tests' skip status), with the reason on standard output, where the machine
# refuses any of them.
gnome_pids=()
start_headless_gnome() {
    local size=$1 dir=$2 p
    for p in dbus-daemon pipewire wireplumber mutter; do
        command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; return 77; }
    done
    mkdir -p "$dir/config" && mkdir -m 700 -p "$dir/run"
    export XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" GSETTINGS_BACKEND=memory
    export WAYLAND_DISPLAY=wayland-ivra
    unset DISPLAY
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$dir/bus" >"$dir/dbus.log" 2>&1 &
    gnome_pids+=($!)
    for _ in $(seq 100); do [ -s "$dir/bus" ] && break; sleep 0.1; done
    [ -s "$dir/bus" ] || { echo "SKIP: the session bus did not start"; cat "$dir/dbus.log"; return 77; }
    export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/bus")
    pipewire >"$dir/pipewire.log" 2>&1 &
    gnome_pids+=($!)
    for _ in $(seq 100); do [ -e "$dir/run/pipewire-0" ] && break; sleep 0.1; done
    [ -e "$dir/run/pipewire-0" ] || { echo "SKIP: pipewire did not start"; cat "$dir/pipewire.log"; return 77; }
    wireplumber >"$dir/wireplumber.log" 2>&1 &
    gnome_pids+=($!)
    mutter --headless --wayland --no-x11 --virtual-monitor "$size" --wayland-display "$WAYLAND_DISPLAY" \
        >"$dir/mutter.log" 2>&1 &
    gnome_pids+=($!)
    for _ in $(seq 200); do
        [ -e "$dir/run/$WAYLAND_DISPLAY" ] && gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop \
            --object-path /org/gnome/Mutter/RemoteDesktop >/dev/null 2>&1 && return 0
        kill -0 "${gnome_pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    echo "SKIP: the compositor did not start"
    tail -n 20 "$dir/mutter.log"
    return 77
}
stop_headless_gnome() {
    local i
    for ((i = ${#gnome_pids[@]} - 1; i >= 0; i--)); do
        kill "${gnome_pids[$i]}" 2>/dev/null
        wait "${gnome_pids[$i]}" 2>/dev/null
    done
    gnome_pids=()
}
