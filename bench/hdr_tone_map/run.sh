#!/usr/bin/env bash
# Tone mapping on the standard path, in pairs:
#  - the built QVREncoder converting a 4K HLG clip (10-bit HEVC, BT.2020) for
#    QVR-27inch-Landscape, which tone-maps it to SDR, against the same run on the same clip
#    tagged SDR (hevc_metadata, not re-encoded): goal at most 1.2;
#  - the program converting a 1080p HLG clip for QVR-27inch-Portrait against the very
#    ffmpeg command it runs (the same chain); the last line is "ratio: N.NN" (goal at
#    most 1.05).
# Usage: bench/hdr_tone_map/run.sh [build-dir]    (PAIRS=5 by default; SECONDS_LONG=10 and
# SECONDS_4K=4, the clips' lengths; MODEL and MODEL_4K, the models)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
