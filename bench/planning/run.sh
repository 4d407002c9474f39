#!/usr/bin/env bash
# Planning a large folder: the built QVREncoder given a folder of 200 one-second clips,
# timed up to its first "Queued:" line (all files probed and planned), against 200
# ffprobe runs of the same probe one after another; last line "ratio: N.NN" (goal at most 0.30).
# Usage: bench/planning/run.sh [build-dir]   (PAIRS=5 CLIPS=200)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
