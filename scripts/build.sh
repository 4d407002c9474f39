#!/usr/bin/env bash
# Configures and builds QVREncoder. Usage: scripts/build.sh [dev|packaged] [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-dev}"
case "$flavour" in
  dev) builddir="${2:-$here/build}"; packaged=OFF; tests=ON ;;
  packaged) builddir="${2:-$here/build-packaged}"; packaged=ON; tests=OFF ;;
  *) echo "usage: $0 [dev|packaged] [build-dir]" >&2; exit 2 ;;
esac
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVR_PACKAGED="$packaged" -DQVR_BUILD_TESTS="$tests" >/dev/null
cmake --build "$builddir" -j "$(nproc)"
