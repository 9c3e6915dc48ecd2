#!/usr/bin/env bash
# What scripts/run.sh installs on a user's machine: the program's packages only. The daemons and tools of
# the tests (a firewall that turns itself on, router and discovery daemons, compilers of the fuzzers, test
# frameworks) come only with scripts/test.sh (install-deps.sh --tests), and both scripts say so.
set -euo pipefail
ROOT=$1
fail=0
# The package list install-deps.sh would install, with or without --tests, read from its own arrays.
packages() {
  bash -c 'set -euo pipefail; source <(sed -n "/^PACKAGES=(/,/^if \[ \"\${1:-}\" = \"--tests\" \]/p" "$1" | sed "\$d"); \
    if [ "$2" = tests ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi; printf "%s\n" "${PACKAGES[@]}"' _ "$ROOT/scripts/install-deps.sh" "$1"
}
user=$(packages user)
all=$(packages tests)
for p in firewalld miniupnpd avahi-daemon nftables clang lld libgtest-dev libgmock-dev libbenchmark-dev pulseaudio \
         dbus-daemon xclip trayer; do
  if grep -qx "$p" <<<"$user"; then echo "run.sh would install the test package $p"; fail=1; fi
  if ! grep -qx "$p" <<<"$all"; then echo "test.sh would not install $p"; fail=1; fi
done
for p in cmake ninja-build qtbase5-dev libx264-dev libusb-1.0-0-dev xvfb libsystemd-dev; do
  if ! grep -qx "$p" <<<"$user"; then echo "run.sh would not install the program's package $p"; fail=1; fi
done
grep -q '^  bash scripts/install-deps.sh$' "$ROOT/scripts/run.sh" || { echo "run.sh does not install the program's packages alone"; fail=1; }
grep -q '^bash scripts/install-deps.sh --tests$' "$ROOT/scripts/test.sh" || { echo "test.sh does not install the tests' packages"; fail=1; }
if [ "$fail" = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$fail"
