#!/usr/bin/env bash
# Renders the program's views to PNG files, as a user sees them (offscreen, with the
# fonts the window's emoji labels need). Usage:
#   scripts/screenshots.sh [build-dir] [scene...]    (scenes: scripts/screenshots.sh --list)
# Writes <build-dir>/screenshots/<scene>.png. Scenes live in tests/screenshots/scenes_*.cpp.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--list" ]; then
  builddir="$here/build"
  cmake --build "$builddir" --target qvr_screenshots -j 6 >/dev/null
  exec "$builddir/bin/qvr_screenshots" --list
fi
builddir="${1:-$here/build}"
shift || true
bash "$here/scripts/install-deps.sh"
if [ ! -f "$builddir/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$builddir" --target qvr_screenshots -j 6
out="$builddir/screenshots"
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$builddir/bin/qvr_screenshots" "$out" "$@" | grep -E '^(wrote|FAILED) '
