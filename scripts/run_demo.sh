#!/usr/bin/env bash
# The demo of scripts/run.sh --demo (which builds first and documents what this does):
#   scripts/run_demo.sh BUILD_DIR [ARGS...]     ARGS are passed on to both ivra programs
# Two signed-in ivra programs ("host" and "second PC") against the test account service, and a simulated
# tablet behind the test USB multiplexer plugged in to the host. Ctrl+C ends everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:?the build folder}" && pwd)
shift

SERVICE_BIN=$BUILD/tests/peers/account_service/ivra-test-account-service
STORE_BIN=$BUILD/tests/peers/account_service/ivra-test-store-signin
MUXD_BIN=$BUILD/tests/peers/muxd/ivra-test-muxd
IVRA_BIN=$BUILD/IvraDisplayQt/ivra
for bin in "$SERVICE_BIN" "$STORE_BIN" "$MUXD_BIN" "$IVRA_BIN" "$BUILD/Platform/devices/ivra-devhost"; do
  [ -x "$bin" ] || { echo "run.sh --demo: $bin is not built" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "run.sh --demo: openssl is needed for the service's certificate" >&2; exit 1; }

DEMO_DIR=$(mktemp -d /tmp/ivra-demo-XXXXXX)
chmod 700 "$DEMO_DIR"
say() { printf 'run.sh --demo: %s\n' "$*"; }

# Every process the demo starts, in start order; the cleanup ends them in the reverse order, each by its id.
STARTED_PIDS=()
STARTED_NAMES=()
SERVICE_IN=""
started() {
  STARTED_PIDS+=("$1")
  STARTED_NAMES+=("$2")
}
stop_pid() {  # pid name bound-in-tenths
  local pid=$1 name=$2 bound=$3
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 "$bound"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name ($pid) did not end; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
CLEANED=0
cleanup() {
  [ "$CLEANED" = 1 ] && return
  CLEANED=1
  trap '' INT TERM
  say "stopping what the demo started"
  local i
  # Both programs shut down at once; each is then waited for.
  for ((i = 0; i < ${#STARTED_PIDS[@]}; i++)); do
    case "${STARTED_NAMES[$i]}" in ivra*) kill -TERM "${STARTED_PIDS[$i]}" 2>/dev/null || true ;; esac
  done
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    case "${STARTED_NAMES[$i]}" in
      ivra*) stop_pid "${STARTED_PIDS[$i]}" "${STARTED_NAMES[$i]}" 300 ;;
      service)
        # The service ends when its input closes.
        if [ -n "$SERVICE_IN" ]; then exec {SERVICE_IN}>&-; SERVICE_IN=""; fi
        stop_pid "${STARTED_PIDS[$i]}" service 50 ;;
      *) stop_pid "${STARTED_PIDS[$i]}" "${STARTED_NAMES[$i]}" 100 ;;
    esac
  done
  if [ "${IVRA_DEMO_KEEP:-0}" = 1 ]; then
    say "kept $DEMO_DIR (logs: host/tmp/ivra.log, second/tmp/ivra.log)"
  else
    rm -rf "$DEMO_DIR"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to SECONDS for TEXT to appear in FILE.
wait_for_text() {  # file text seconds
  local tenths=$(($3 * 10))
  for _ in $(seq 1 "$tenths"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
free_display() {
  local n
  for n in $(seq 50 89); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ] && [ "$n" != "${TAKEN_DISPLAY:-}" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}
start_xvfb() {  # name width height; sets XVFB_DISPLAY
  local n
  n=$(free_display) || { echo "run.sh --demo: no free X display number" >&2; exit 1; }
  TAKEN_DISPLAY=$n
  Xvfb ":$n" -screen 0 "$2x$3x24" -dpi 96 -nolisten tcp -noreset +extension RANDR >"$DEMO_DIR/xvfb-$1.log" 2>&1 &
  started $! "Xvfb :$n"
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  [ -e "/tmp/.X11-unix/X$n" ] || { echo "run.sh --demo: Xvfb :$n did not start" >&2; exit 1; }
  XVFB_DISPLAY=":$n"
}

# The account service: a self-signed certificate, the demo account, the PCs listed to each other.
mkdir -m 700 "$DEMO_DIR/service"
CERT=$DEMO_DIR/service/service-cert.pem
KEY=$DEMO_DIR/service/service-key.pem
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$KEY" -out "$CERT" -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >/dev/null 2>&1 ||
  { echo "run.sh --demo: openssl could not make the certificate" >&2; exit 1; }
EMAIL=demo@example.com
PASSWORD=Demo-$(openssl rand -hex 6)
mkfifo -m 600 "$DEMO_DIR/service/input"
"$SERVICE_BIN" --cert "$CERT" --key "$KEY" --account-password "$EMAIL" --list-published \
  <"$DEMO_DIR/service/input" >"$DEMO_DIR/service/out.txt" 2>&1 &
started $! service
exec {SERVICE_IN}>"$DEMO_DIR/service/input"
# The password goes on the service's input, never on a command line.
printf '%s\n' "$PASSWORD" >&"$SERVICE_IN"
wait_for_text "$DEMO_DIR/service/out.txt" "port=" 10 || { cat "$DEMO_DIR/service/out.txt" >&2; exit 1; }
SERVICE_PORT=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$DEMO_DIR/service/out.txt" | head -1)
SERVICE_URL=https://localhost:$SERVICE_PORT

# The USB multiplexer with the simulated tablet plugged in.
"$MUXD_BIN" --name "Demo Tablet" >"$DEMO_DIR/muxd.txt" 2>&1 &
started $! multiplexer
wait_for_text "$DEMO_DIR/muxd.txt" "address=" 10 || { cat "$DEMO_DIR/muxd.txt" >&2; exit 1; }
MUX_ADDRESS=$(sed -n 's/^address=//p' "$DEMO_DIR/muxd.txt" | head -1)

# The displays: the user's for both, or an Xvfb each (the host's as run.sh lays it out).
OWN_X=0
if [ -n "${DISPLAY:-}" ]; then
  HOST_DISPLAY=$DISPLAY
  SECOND_DISPLAY=$DISPLAY
  # The programs get homes of their own: the X authority stays the user's.
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY=$HOME/.Xauthority; fi
  # The tablet's virtual monitor (1280x720) goes beside the screen, which must be able to grow for it.
  SCREEN_LINE=$(xrandr -q 2>/dev/null | head -1 || true)
  if [[ $SCREEN_LINE =~ current\ ([0-9]+)\ x\ [0-9]+,\ maximum\ ([0-9]+)\ x ]] &&
     [ $((BASH_REMATCH[1] + 1280)) -gt "${BASH_REMATCH[2]}" ]; then
    say "this X screen can grow to ${BASH_REMATCH[2]} pixels wide only: the tablet's monitor finds no room beside it, so the tablet mirrors the screen"
    say "(unset DISPLAY to have the demo start X servers of its own)"
  fi
else
  OWN_X=1
  # Wide enough for virtual monitors beside the 1920x1080 output.
  start_xvfb host 5760 1080
  HOST_DISPLAY=$XVFB_DISPLAY
  # The output shows 1920x1080 but its CRTC keeps the whole screen, so the pointer reaches the virtual
  # monitors; a monitor that claims the output shows window managers its real size.
  DISPLAY=$HOST_DISPLAY xrandr --setmonitor REAL-OUTPUT 1920/508x1080/286+0+0 screen >/dev/null 2>&1 || true
  start_xvfb second 1920 1080
  SECOND_DISPLAY=$XVFB_DISPLAY
fi

# One PC's folders and environment (printed as NAME=value lines for env).
pc_env() {  # name display
  local dir=$DEMO_DIR/$1
  echo "DISPLAY=$2"
  echo "IVRA_ROOT=$dir/root"
  echo "IVRA_RUNTIME_DIR=$dir/run"
  echo "XDG_RUNTIME_DIR=$dir/run"
  echo "TMPDIR=$dir/tmp"
  echo "HOME=$dir/home"
  echo "XDG_DATA_HOME=$dir/data"
  echo "XDG_CONFIG_HOME=$dir/config"
  # Two programs of one user: neither takes names on the user's session bus.
  echo "DBUS_SESSION_BUS_ADDRESS=disabled:"
  echo "QT_QPA_PLATFORM=xcb"
  echo "IVRA_LOG_LEVEL=${IVRA_LOG_LEVEL:-2}"
  if [ "$OWN_X" = 1 ]; then echo "LIBGL_ALWAYS_SOFTWARE=1"; fi
}
make_pc() {  # name display [extra settings for the store...]
  local name=$1 display=$2
  shift 2
  local dir=$DEMO_DIR/$name sub
  for sub in root run tmp home data config; do mkdir -p -m 700 "$dir/$sub"; done
  mapfile -t PC_ENV < <(pc_env "$name" "$display")
  printf '%s\n' "$PASSWORD" | env "${PC_ENV[@]}" "$STORE_BIN" --base "$SERVICE_URL" --ca "$CERT" --email "$EMAIL" "$@" \
    >"$dir/store.txt" 2>&1 || { cat "$dir/store.txt" >&2; exit 1; }
}
make_pc host "$HOST_DISPLAY" --set "UsbMuxAddress=$MUX_ADDRESS"
make_pc second "$SECOND_DISPLAY"

# The host's driver host (virtual bus and display driver), in the host's runtime folder and on its display.
mapfile -t HOST_ENV < <(pc_env host "$HOST_DISPLAY")
env "${HOST_ENV[@]}" "$BUILD/Platform/devices/ivra-devhost" --driver "$BUILD/IvraPencil/driver/static/ivrabus.so" \
  --instance 'ROOT\IVRABUS\0000' --allow-uid "$(id -u)" --param "session-uid=$(id -u)" \
  --child-driver "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay=$BUILD/IvraDisplayDriver/IvraDisplayDriver.so" \
  >"$DEMO_DIR/host/devhost.txt" 2>&1 &
started $! "driver host"

# The two programs. The host encodes in software, which the simulated tablet decodes.
env "${HOST_ENV[@]}" IVRA_FORCE_ENCODER=4 "$IVRA_BIN" /SHOW "$@" >"$DEMO_DIR/host/out.txt" 2>&1 &
HOST_PID=$!
started $HOST_PID "ivra host"
mapfile -t SECOND_ENV < <(pc_env second "$SECOND_DISPLAY")
env "${SECOND_ENV[@]}" "$IVRA_BIN" /SHOW "$@" >"$DEMO_DIR/second/out.txt" 2>&1 &
SECOND_PID=$!
started $SECOND_PID "ivra second PC"

HOST_LOG=$DEMO_DIR/host/tmp/ivra.log
SECOND_LOG=$DEMO_DIR/second/tmp/ivra.log
cat <<EOF
run.sh --demo: started (folder $DEMO_DIR)
  account service   $SERVICE_URL  (pid ${STARTED_PIDS[0]}; CA file $CERT)
  demo account      e-mail $EMAIL  password $PASSWORD
  USB multiplexer   $MUX_ADDRESS with the simulated tablet "Demo Tablet" plugged in  (pid ${STARTED_PIDS[1]})
  host              ivra pid $HOST_PID on display $HOST_DISPLAY; log $HOST_LOG
  second PC         ivra pid $SECOND_PID on display $SECOND_DISPLAY; log $SECOND_LOG
Waiting for both to sign in (Ctrl+C ends the demo) ...
EOF

report() {  # log text what
  if wait_for_text "$1" "$2" 90; then say "$3"; else say "not yet: $3 (see $1)"; fi
}
report "$HOST_LOG" "Pushing Publish Data to Web Socket" "the host is signed in and published"
report "$SECOND_LOG" "Pushing Publish Data to Web Socket" "the second PC is signed in and published"
report "$SECOND_LOG" "The remote devices page lists 1 devices" "the second PC lists the host on its remote devices page"
report "$HOST_LOG" "New iOS wired connection" "the tablet behind the multiplexer has its session on the host"
HOST_NAME=$(hostname | cut -c1-15)
cat <<EOF

How to see each road (both PCs carry this machine's name, "$HOST_NAME"):
  Tablet road: the host's window (display $HOST_DISPLAY) lists "Demo Tablet" on its devices page; its session
    extends the host's desktop with a virtual monitor beside the first one (xrandr --listmonitors on
    $HOST_DISPLAY shows it). What the tablet decodes: $DEMO_DIR/muxd.txt.
  Remote-desktop road: on the second PC's window (display $SECOND_DISPLAY) open the remote devices page and
    choose Mirror on the host (with the tablet's monitor the host has two: pick one); the viewer window
    shows the host's desktop and carries mouse and keys to it.
EOF
if [ "$OWN_X" = 1 ]; then
  echo "  The displays are Xvfb servers, not on your screen: run the demo with DISPLAY set to see the windows,"
  echo "  or point a VNC server for X at them (for example x11vnc -display $HOST_DISPLAY)."
fi
echo "Press Ctrl+C to stop."

# Until Ctrl+C, or until both programs have ended.
while kill -0 "$HOST_PID" 2>/dev/null || kill -0 "$SECOND_PID" 2>/dev/null; do sleep 1; done
say "both programs have ended"
