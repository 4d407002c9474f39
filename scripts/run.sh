#!/usr/bin/env bash
# Sets everything up and runs QVREncoder with the given arguments:
# installs the Debian packages, builds the packaged layout into dist/, places the
# system ffmpeg and ffprobe into the program's FFmpeg directory (dist/), makes a
# short demo clip demo/demo.mp4 when none is there, then runs dist/QVREncoder.
# QVR_PACKAGED_BUILD_DIR and QVR_DIST_DIR choose other build and install folders.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builddir="${QVR_PACKAGED_BUILD_DIR:-$here/build-packaged}"
dist="${QVR_DIST_DIR:-$here/dist}"
bash "$here/scripts/build.sh" packaged "$builddir" >/dev/null
cmake --install "$builddir" --prefix "$dist" >/dev/null
# The packaged Linux build runs FFmpeg from its own directory only.
for tool in ffmpeg ffprobe; do
  if [ ! -x "$dist/$tool" ]; then
    cp "$(command -v "$tool")" "$dist/$tool"
  fi
done
if [ ! -f "$here/demo/demo.mp4" ]; then
  mkdir -p "$here/demo"
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=30000/1001:duration=3" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$here/demo/demo.mp4"
fi
if [ -z "${DISPLAY:-}" ] && [ "$#" -eq 0 ]; then
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi
exec "$dist/QVREncoder" "$@"
