#!/usr/bin/env bash
# Builds the Qt-free test suites with ThreadSanitizer and runs them: platform, toolchain,
# the batch runner and the command line (without the GPU filter path, whose OpenGL
# driver is not instrumented). Any report fails the run.
# Usage: scripts/test-tsan.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builddir="${1:-$here/build-tsan}"
bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVR_PACKAGED=OFF -DQVR_BUILD_TESTS=ON -DQVR_SANITIZE=thread >/dev/null
jobs="${QVR_BUILD_JOBS:-8}"
cmake --build "$builddir" -j "$jobs" --target QVREncoder qvr_runner qvr_platform_tests qvr_toolchain_tests \
  qvr_runner_tests qvr_engine_tests qvr_cli_tests
cd "$builddir"
export QT_QPA_PLATFORM=offscreen
# A report makes the test program end with status 66, so ctest counts it as failed.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# ThreadSanitizer needs the address layout without full randomisation.
norand=(setarch "$(uname -m)" -R)
# The filter-path tests and those that read pictures with Qt's QImage (whose decoding runs
# on Qt's own uninstrumented thread pool) are left out.
tests=(ctest --output-on-failure -j "${QVR_TEST_JOBS:-6}" --timeout 1800)
status=0
"${norand[@]}" "${tests[@]}" -L '^(platform|toolchain|runner|cli)$' -E 'Gpu|Filters|ColourBars|PlayerReading|PlayerGuesses|PlayersShow' "$@" || status=1
"${norand[@]}" "${tests[@]}" -L '^engine$' -R '^BatchRunner\.' "$@" || status=1
exit $status
