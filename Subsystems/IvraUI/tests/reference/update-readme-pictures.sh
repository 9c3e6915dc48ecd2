#!/usr/bin/env bash
# Makes the README's pictures of the interface anew with the screenshot tool (light theme, scale 1):
# the main window signed out, the devices page with a running session, and the settings page.
#   Subsystems/IvraUI/tests/reference/update-readme-pictures.sh [build folder]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../../.." && pwd)
BUILD=${1:-$ROOT/build}
cmake --build "$BUILD" --target ivra-ui-preview
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
TOOL="$BUILD/Subsystems/IvraUI/preview/ivra-ui-preview"
# picture in the README <- screen of the tool
for pair in main-signed-out:main-signed-out devices-page:connections-mirror-statistics settings-page:main-settings; do
  readme=${pair%%:*}
  screen=${pair#*:}
  "$TOOL" --screen "$screen" --theme light --out "$OUT" --private-display
  cp "$OUT/$screen-light.png" "$ROOT/docs/images/$readme.png"
done
