#!/usr/bin/env bash
# Renders the program's screens to PNG files.
# Usage: scripts/screenshots.sh [output-dir] [build-dir]   (default: build/screenshots, build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(mkdir -p "${1:-$here/build/screenshots}" && cd "${1:-$here/build/screenshots}" && pwd)"
builddir="${2:-$here/build}"

# A virtual display lets the OpenGL line of the options panel show the real probe.
run_display() {
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  else
    "$@"
  fi
}

# Options panel: one picture per tab (panel-<n>-<tab>.png).
QVR_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
  run_display "$builddir/bin/qvr_gui_tests" --gtest_filter='PanelScreenshots.*' >/dev/null

ls -1 "$out"/*.png
