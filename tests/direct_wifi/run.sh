#!/usr/bin/env bash
# Runs a program (with its arguments) in private network, mount and process namespaces with a dbus-daemon
# and an avahi-daemon of its own on a veth link; nothing leaves the machine, and the daemons end with the
# process namespace when the program is done. The program finds the link's address in
# IVRA_WIFI_NAMESPACE_ADDRESS. Skips (exit 77) where namespaces are refused; IVRA_NAMESPACE_TIMEOUT bounds
# the run (90 s unless set).
set -u
[ $# -ge 1 ] || { echo "usage: run.sh PROGRAM [ARGUMENTS...]"; exit 2; }
WORK=$(mktemp -d /tmp/ivra-wifi-ns-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
if ! unshare -n -m -p -f true 2>/dev/null; then
  echo "SKIP: this machine refuses network, mount and process namespaces (unshare -n -m -p -f)"; exit 77
fi
for tool in avahi-daemon dbus-daemon ip; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
cat > "$WORK/avahi.conf" <<CONF
[server]
host-name=ivra-ns-host
use-ipv4=yes
use-ipv6=no
allow-interfaces=d0
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
CONF
cat > "$WORK/inner.sh" <<'INNER'
set -e
ip link set lo up
ip link add d0 type veth peer name d1
ip addr add 10.77.0.1/24 dev d0
ip link set d1 up
ip link set d0 up multicast on
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus
dbus-daemon --system --fork --nopidfile
for i in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$WORK/avahi.conf" -D
# Wait until the responder runs (state 2: its host name is established).
for i in $(seq 200); do
  state=$(dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '/int32/ {print $2}')
  [ "$state" = 2 ] && break; sleep 0.05
done
echo "avahi state: ${state:-none}"
export IVRA_WIFI_NAMESPACE_ADDRESS=10.77.0.1
"$@"
INNER
WORK=$WORK timeout "${IVRA_NAMESPACE_TIMEOUT:-90}" unshare -n -m -p -f --propagation private bash "$WORK/inner.sh" "$@"
