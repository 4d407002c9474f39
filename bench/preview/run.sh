#!/usr/bin/env bash
# Preview refresh: the main window's refresh of a folder of 40 tiny clips (collection, one
# probe per file run several at a time, the tasks and the file table), timed inside the
# driver, against 40 runs of the same ffprobe command one after another; last line
# "ratio: N.NN" (goal at most 0.30).
# Usage: bench/preview/run.sh [build-dir]    (PAIRS=5 CLIPS=40)
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
