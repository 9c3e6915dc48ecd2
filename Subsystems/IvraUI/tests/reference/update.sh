#!/usr/bin/env bash
# Makes the stored screenshots of every screen anew from the current design (run after a deliberate change
# of the interface's look, then look at each picture and commit them):
#   Subsystems/IvraUI/tests/reference/update.sh [build folder]
set -euo pipefail
BUILD=${1:-$(cd "$(dirname "$0")/../../../.." && pwd)/build}
cmake --build "$BUILD" --target ui_screenshot_tests ivra-ui-preview
IVRA_UPDATE_UI_REFERENCES=1 "$BUILD/Subsystems/IvraUI/tests/ui_screenshot_tests" --gtest_filter='EveryScreen/*'
