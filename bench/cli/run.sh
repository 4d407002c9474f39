#!/usr/bin/env bash
# Start-up of the command line: "QVREncoder --print-models" against the FFmpeg work
# the model listing needs (the encoder listing of the codec check and of the mode
# detection: two "ffmpeg -hide_banner -encoders" runs one after the other), in pairs;
# the last line is "ratio: N.NN" (goal at most 1.2). The conversion of one file is
# measured by bench/standard_path, a folder by bench/batch.
# Usage: bench/cli/run.sh [build-dir]   (PAIRS=9 by default)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
