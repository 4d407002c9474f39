#!/usr/bin/env bash
# Two-process filter path against the standard path of the same task.
# A 10-second clip is encoded for a 1080x1920 model (same encoder on both paths) in
# several alternating runs; prints the median wall time and fps of each path, the peak
# memory of the filter path for a 300-frame and a 30-frame clip, and "ratio: N.NN"
# (filter / standard) as the last line.
# Usage: bench/gpu_path/run.sh [build-dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$here/build}" 2>/dev/null && pwd || echo "${1:-$here/build}")"
runs="${2:-3}"
codec="${QVR_BENCH_CODEC:-libx264}"

if [ ! -d "$build" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" qvr_gpu_bench >"${TMPDIR:-/tmp}/qvr-gpu-bench-build.log" 2>&1 || { cat "${TMPDIR:-/tmp}/qvr-gpu-bench-build.log" >&2; exit 1; }
driver="$build/bin/qvr_gpu_bench"

# The filter path needs an X display; start a virtual one when there is none.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$0" "$@"
fi

work="$(mktemp -d /tmp/qvr-gpu-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The program runs ffmpeg only from its own FFmpeg directory (the working directory of
# an unpackaged run): link the system build there.
mkdir -p "$work/ffdir" "$work/out"
ln -s /usr/bin/ffmpeg "$work/ffdir/ffmpeg"
ln -s /usr/bin/ffprobe "$work/ffdir/ffprobe"

make_clip() {  # seconds file
  /usr/bin/ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$1" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$2"
}
make_clip 10 "$work/clip10.mp4"
make_clip 1 "$work/clip1.mp4"

run_one() {  # mode clip out -> prints "wall peak_rss_kib" (the driver process alone)
  local mode="$1" clip="$2" out="$3" t0 t1 rss
  t0=$(date +%s.%N)
  ( cd "$work/ffdir" && "$driver" "$mode" "$clip" "$out" 1080 1920 "$codec" >"$work/log-$mode.txt" 2>&1 ) || {
    echo "run failed ($mode):" >&2; tail -20 "$work/log-$mode.txt" >&2; exit 1; }
  t1=$(date +%s.%N)
  rss=$(awk '/^peak_rss/ {print $2}' "$work/log-$mode.txt")
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}') $rss"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

frames=$(/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/clip10.mp4")
filter_times=()
standard_times=()
for i in $(seq 1 "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then order="filter standard"; else order="standard filter"; fi
  for mode in $order; do
    read -r wall _ < <(run_one "$mode" "$work/clip10.mp4" "$work/out/$mode.mp4")
    echo "run $i $mode: ${wall}s"
    if [ "$mode" = filter ]; then filter_times+=("$wall"); else standard_times+=("$wall"); fi
  done
done
out_frames=$(/usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height \
  -of csv=p=0 "$work/out/filter.mp4")
echo "filter output (width,height,frames): $out_frames"

fmed=$(printf '%s\n' "${filter_times[@]}" | median)
smed=$(printf '%s\n' "${standard_times[@]}" | median)
awk -v t="$fmed" -v n="$frames" 'BEGIN {printf "filter path:   median %.2fs, %.1f fps\n", t, n / t}'
awk -v t="$smed" -v n="$frames" 'BEGIN {printf "standard path: median %.2fs, %.1f fps\n", t, n / t}'

read -r _ rss300 < <(run_one filter "$work/clip10.mp4" "$work/out/m300.mp4")
read -r _ rss30 < <(run_one filter "$work/clip1.mp4" "$work/out/m30.mp4")
echo "filter path peak memory (driver process VmHWM, ffmpeg children not counted): 300 frames ${rss300} KiB, 30 frames ${rss30} KiB"
awk -v f="$fmed" -v s="$smed" 'BEGIN {printf "ratio: %.2f\n", f / s}'
