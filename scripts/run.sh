#!/usr/bin/env bash
# Sets everything up and runs QVREncoder with the given arguments:
# installs the Debian packages, builds the packaged layout into dist/, places the
# system ffmpeg and ffprobe into the program's FFmpeg directory (dist/), makes a
# short demo clip demo/demo.mp4 when none is there, then runs dist/QVREncoder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/build.sh" packaged "$here/build-packaged" >/dev/null
cmake --install "$here/build-packaged" --prefix "$here/dist" >/dev/null
# The packaged Linux build runs FFmpeg from its own directory only.
for tool in ffmpeg ffprobe; do
  if [ ! -x "$here/dist/$tool" ]; then
    cp "$(command -v $tool)" "$here/dist/$tool"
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
exec "$here/dist/QVREncoder" "$@"
