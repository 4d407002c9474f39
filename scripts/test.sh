#!/usr/bin/env bash
# Sets up and runs every test: installs the Debian packages, builds the development
# flavour with its tests, and runs ctest under a virtual X display (the OpenGL tests
# need one; window tests run offscreen). Each test has a time limit of its own
# (tests/CMakeLists.txt); --timeout bounds any test that would lack one.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builddir="${QVR_TEST_BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh" dev "$builddir"
cd "$builddir"
export QT_QPA_PLATFORM=offscreen
export LIBGL_ALWAYS_SOFTWARE=1
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure -j "$(nproc)" --timeout 180 "$@"
