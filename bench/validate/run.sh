#!/usr/bin/env bash
# Validating a folder: the built QVREncoder's --is-qvr-ready on a folder of 20 outputs
# against a loop of the same ffprobe over them; last line "ratio: N.NN" (goal at most 0.50).
# Usage: bench/validate/run.sh [build-dir]   (PAIRS=5 CLIPS=20)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
