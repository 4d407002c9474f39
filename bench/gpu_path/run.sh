#!/usr/bin/env bash
# OpenGL filter path: the built QVREncoder with --enable-filters converting a 10-second
# 1080p clip, against the plain ffmpeg command of the standard path for the same file
# (what the conversion costs without the filters), in pairs. Run twice: with a libx264
# model (the overhead case, goal at most 1.5) and with the model's own encoder
# (libx265, goal at most 1.1). Also the peak memory of the program for a 300-frame and
# a 30-frame clip (goal: equal within 5 %). The last line is "ratio: N.NN" (libx264).
# Usage: bench/gpu_path/run.sh [build-dir]   (PAIRS=5); needs a display: runs itself
# under xvfb-run when DISPLAY is unset.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
export LIBGL_ALWAYS_SOFTWARE="${LIBGL_ALWAYS_SOFTWARE:-1}"
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
