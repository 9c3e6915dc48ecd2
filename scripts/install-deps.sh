#!/usr/bin/env bash
# Installs the Debian packages that the program needs to build and run; with --tests also those of the
# tests, the benchmarks, the fuzzers and the demo.
# Idempotent: packages already present are left alone, and apt-get runs only when something is missing.
set -euo pipefail

# What the program needs to build and to run: scripts/run.sh installs these alone.
PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config git
  # a display of its own where none is set (Xvfb), and xrandr that lays it out
  xvfb xauth x11-xserver-utils libx11-dev
  # X11 extensions of the platform layer: RandR (display), XTest and XInput2 (input), XFixes (clipboard,
  # click-through windows), Xext (shape)
  libxrandr-dev libxtst-dev libxi-dev libxfixes-dev libxext-dev
  # OpenGL probe (GLX) of the system functions; xdg-open for links and folders
  libgl-dev xdg-utils
  # Qt 5 (core of the logger's Qt message routing and the settings store)
  qtbase5-dev qtbase5-dev-tools
  # lrelease: the interface's translations (.ts -> .qm) in the build
  qttools5-dev-tools
  # OpenSSL 3
  libssl-dev
  # video encoders (x264, TurboJPEG); libavcodec/libswscale decode in the viewer
  libx264-dev libturbojpeg0-dev libavcodec-dev libavutil-dev libswscale-dev
  # Protocol Buffers: compiler and runtime of the stream protocol's payload schemas
  protobuf-compiler libprotobuf-dev
  # capture: XDamage (what changed), XShm via libxext; XScreenSaver suspend (power requests); xkbcommon (keymaps)
  libxdamage-dev libxss-dev libxkbcommon-dev libxkbcommon-x11-dev
  # viewer: Qt Quick, QtMultimedia and Qt Widgets
  qtdeclarative5-dev qtmultimedia5-dev qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtmultimedia
  # Mesa's software GL for Qt Quick where there is no GPU
  libgl1-mesa-dri
  # web services: cpprestsdk (HTTP, JSON, web socket)
  libcpprest-dev libboost-dev
  # audio: PulseAudio client library
  libpulse-dev
  # discovery and routers: avahi's DNS-SD compatibility library, miniupnpc/libnatpmp; D-Bus
  libavahi-compat-libdnssd-dev libavahi-compat-libdnssd1 libdbus-1-dev libminiupnpc-dev libnatpmp-dev
  # USB: libusb for accessory mode; usbmuxd, the multiplexer that reaches wired iPads and iPhones
  libusb-1.0-0-dev usbmuxd
  # crash reports: stacks unwound and symbolised from their records
  libdw-dev
  # input: the X keymap read through xkbcommon over an XCB connection of its own (XKB extension)
  libxcb1-dev libxcb-xkb-dev
  # vendor encoders: VA-API, the NVENC API headers, x265 for HEVC
  libva-dev libffmpeg-nvenc-dev libx265-dev
  # diagnostics report: the GLX and EGL renderer lines (glxinfo -B, eglinfo -B)
  mesa-utils
  # the Qt Quick interface: the QML modules its files import (Controls 2, Layouts, Shapes, Dialogs 1.3 and
  # the Controls 1 styles, graphical effects); rsvg-convert renders its icons for the install
  qml-module-qtquick-controls2 qml-module-qtquick-templates2 qml-module-qtquick-layouts qml-module-qtquick-shapes
  qml-module-qtquick-dialogs qml-module-qtquick-controls qml-module-qtquick-privatewidgets
  qml-module-qtgraphicaleffects qml-module-qtqml qml-module-qtqml-models2
  librsvg2-bin
  # the session-launcher service: libsystemd (the login manager over D-Bus, systemd's notifications)
  libsystemd-dev
  # GNOME Wayland sessions: the compositor's screen-cast, remote-desktop and display services over GIO's
  # D-Bus, their pictures as PipeWire streams; Qt's Wayland platform plugin for a session without Xwayland
  libglib2.0-dev libpipewire-0.3-dev libpipewire-0.3-0 qtwayland5
)

# What only the tests, the benchmarks, the fuzzers and the demo need: scripts/test.sh (and run.sh --demo)
# add these with --tests. The daemons among them are started by the tests themselves, on private buses and
# in network namespaces; none is meant to run on a user's desktop.
TEST_PACKAGES=(
  # fuzzers and the thread-sanitizer build
  clang llvm libclang-rt-14-dev lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the second clipboard client of the clipboard tests
  xclip
  # openssl's command line: the reference of the password-hash tests, the demo's certificate
  openssl
  # reference tools for the encoder benchmarks (ffmpeg's libx264 run, tjbench); libavformat for the
  # stream tools of the tests
  ffmpeg libjpeg-turbo-progs libavformat-dev
  # viewer window tests: Composite (a window's own pixels under Xvfb)
  libxcomposite-dev
  # curl: the reference client of the web benchmark
  curl
  # a sound daemon with a null sink
  pulseaudio
  # discovery and router tests: avahi's daemon, a private bus, miniupnpd, network namespaces and their firewall
  avahi-daemon dbus-daemon miniupnpd iproute2 nftables
  # firewall rules: firewalld, which the firewall test runs on a private bus in a network namespace of its own
  firewalld
  # keyboard-layout tests: setxkbmap puts a French or German layout on a test's own X server
  x11-xkb-utils
  # capture benchmark: the CPU time of ffmpeg's x11grab run
  time
  # Qt Quick Test for the interface's QML tests; a tray host for the notification-area test
  qml-module-qttest trayer
  # systemd's unit checker and the desktop-entry checker of the install test
  systemd desktop-file-utils
  # the GNOME Wayland tests: a headless compositor with PipeWire and its session manager (the test client
  # uses the Wayland platform plugin above); GStreamer's PipeWire source, x264 encoder and launcher for the
  # capture benchmark's reference pipeline
  mutter pipewire wireplumber gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-ugly
)

if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
