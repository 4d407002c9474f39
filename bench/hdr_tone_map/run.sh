#!/usr/bin/env bash
# Tone mapping on the standard path: the built QVREncoder converting a 1080p HLG clip
# (10-bit HEVC, BT.2020) for QVR-27inch-Portrait, which tone-maps it to SDR, against the
# very ffmpeg command it runs (the same chain), in pairs; the last line is
# "ratio: N.NN" (goal at most 1.05).
# Usage: bench/hdr_tone_map/run.sh [build-dir]    (PAIRS=5 by default; SECONDS_LONG=10, the clip's length)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
