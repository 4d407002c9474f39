#!/usr/bin/env bash
# Standard-path overhead: the built QVREncoder converting one 10-second 1080p clip for
# QVR-27inch-Portrait (its real encoder and preset) against the very ffmpeg command it
# runs, in pairs; the last line is "ratio: N.NN" (goal at most 1.03).
# Usage: bench/standard_path/run.sh [build-dir]    (PAIRS=5 by default)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
