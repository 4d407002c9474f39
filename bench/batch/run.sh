#!/usr/bin/env bash
# Per-file cost of a folder conversion: the built QVREncoder converting a folder of 20
# two-second clips for QVR-27inch-Portrait against a shell loop of the ffmpeg commands
# it runs for them, in pairs; the last line is "ratio: N.NN" (goal at most 1.10).
# Usage: bench/batch/run.sh [build-dir]   (PAIRS=5 CLIPS=20 CLIP_SECONDS=2 CLIP_RATE=10 CLIP_SIZE=1920x1080)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
