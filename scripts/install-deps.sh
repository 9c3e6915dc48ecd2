#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build ccache pkg-config git clang llvm libclang-rt-14-dev lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # X11 test display and client libraries
  xvfb xauth x11-xserver-utils libx11-dev
  # X11 extensions of the platform layer: RandR (display), XTest and XInput2 (input), XFixes (clipboard,
  # click-through windows), Xext (shape); xclip is the second clipboard client of the clipboard tests
  libxrandr-dev libxtst-dev libxi-dev libxfixes-dev libxext-dev xclip
  # OpenGL probe (GLX) of the system functions; xdg-open for links and folders
  libgl-dev xdg-utils
  # Qt 5 (core of the logger's Qt message routing and the settings store)
  qtbase5-dev qtbase5-dev-tools
  # lrelease: the interface's translations (.ts -> .qm) in the build
  qttools5-dev-tools
  # OpenSSL 3 (and its command line, the reference of the password-hash tests)
  libssl-dev openssl
  # video encoders (x264, TurboJPEG); libavcodec/libswscale decode and compare in tests and benchmarks
  libx264-dev libturbojpeg0-dev libavcodec-dev libavutil-dev libswscale-dev
  # reference tools for the encoder benchmarks (ffmpeg's libx264 run, tjbench)
  ffmpeg libjpeg-turbo-progs
  # Protocol Buffers: compiler and runtime of the stream protocol's payload schemas
  protobuf-compiler libprotobuf-dev
  # capture: XDamage (what changed), XShm via libxext; XScreenSaver suspend (power requests); xkbcommon (keymaps)
  libxdamage-dev libxss-dev libxkbcommon-dev libxkbcommon-x11-dev
  # viewer: Qt Quick, QtMultimedia and Qt Widgets; libavformat for the stream tools of the tests
  qtdeclarative5-dev qtmultimedia5-dev qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtmultimedia
  libavformat-dev
  # viewer window tests: Composite (a window's own pixels under Xvfb) and Mesa's software GL for Qt Quick
  libxcomposite-dev libgl1-mesa-dri
  # web services: cpprestsdk (HTTP, JSON, web socket)
  libcpprest-dev libboost-dev
  # curl: the reference client of the web benchmark
  curl
  # audio: PulseAudio client library and a daemon with a null sink for the tests
  libpulse-dev pulseaudio
  # discovery and routers: avahi's DNS-SD compatibility library and daemon, miniupnpc/libnatpmp, miniupnpd,
  # network namespaces and their firewall
  libavahi-compat-libdnssd-dev libavahi-compat-libdnssd1 avahi-daemon dbus-daemon libdbus-1-dev
  libminiupnpc-dev libnatpmp-dev miniupnpd iproute2 nftables
  # USB: libusb for accessory mode; usbmuxd for the multiplexer socket
  libusb-1.0-0-dev usbmuxd
  # crash reports: stacks unwound and symbolised from their records
  libdw-dev
  # firewall rules: firewalld, which the firewall test runs on a private bus in a network namespace of its own
  # (its service is not needed: the test starts its own daemon)
  firewalld
  # input: the X keymap read through xkbcommon over an XCB connection of its own (XKB extension)
  libxcb1-dev libxcb-xkb-dev
  # keyboard-layout tests: setxkbmap puts a French or German layout on a test's own X server
  x11-xkb-utils
  # vendor encoders: VA-API, the NVENC API headers, x265 for HEVC
  libva-dev libffmpeg-nvenc-dev libx265-dev
  # capture benchmark: the CPU time of ffmpeg's x11grab run
  time
  # diagnostics report: the GLX and EGL renderer lines (glxinfo -B, eglinfo -B)
  mesa-utils
  # the Qt Quick interface: the QML modules its files import (Controls 2, Layouts, Shapes, Dialogs 1.3 and
  # the Controls 1 styles, graphical effects), Qt Quick Test for its QML tests, rsvg-convert for its icons,
  # a tray host for the notification-area test
  qml-module-qtquick-controls2 qml-module-qtquick-templates2 qml-module-qtquick-layouts qml-module-qtquick-shapes
  qml-module-qtquick-dialogs qml-module-qtquick-controls qml-module-qtquick-privatewidgets
  qml-module-qtgraphicaleffects qml-module-qtqml qml-module-qtqml-models2 qml-module-qttest
  librsvg2-bin trayer
  # the session-launcher service: libsystemd (the login manager over D-Bus, systemd's notifications);
  # systemd's unit checker and the desktop-entry checker of the install (its icons: rsvg-convert above)
  libsystemd-dev systemd desktop-file-utils
)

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
