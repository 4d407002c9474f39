#!/usr/bin/env bash
# Renders the program's screens to PNG files, as a user sees them (offscreen, with the
# fonts the window's emoji labels need).
# Usage: scripts/screenshots.sh [output-dir] [build-dir]   (default: build/screenshots, build)
# The window's scenes live in tests/screenshots/scenes_*.cpp (qvr_screenshots --list).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(mkdir -p "${1:-$here/build/screenshots}" && cd "${1:-$here/build/screenshots}" && pwd)"
builddir="${2:-$here/build}"

# A fresh clone has no build folder yet: configure and build it first, as test.sh does.
if [ -f "$builddir/CMakeCache.txt" ]; then
  bash "$here/scripts/install-deps.sh"
else
  bash "$here/scripts/build.sh" dev "$builddir" >/dev/null
fi
cmake --build "$builddir" --target qvr_screenshots qvr_gui_tests -j 6 >/dev/null

# A virtual display lets the OpenGL line of the options panel show the real probe.
run_display() {
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
  else
    "$@"
  fi
}

# Main window: idle with the default model (window_idle.png), with a folder of clips
# dropped on it (window_folder.png), in the middle of a batch with its first file
# encoding (window_mid_batch.png).
QT_QPA_PLATFORM=offscreen run_display "$builddir/bin/qvr_screenshots" "$out" >/dev/null

# Options panel: one picture per tab (panel-<n>-<tab>.png).
QVR_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
  run_display "$builddir/bin/qvr_gui_tests" --gtest_filter='PanelScreenshots.*' >/dev/null

# The FFmpeg mode-switch dialog asking to confirm a GPL switch (mode-switch-confirm.png)
# and in the middle of it (mode-switch-mid-switch.png).
QVR_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
  "$builddir/bin/qvr_gui_tests" --gtest_filter='ModeSwitchScreenshots.*' >/dev/null

ls -1 "$out"/*.png
