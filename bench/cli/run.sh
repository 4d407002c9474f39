#!/usr/bin/env bash
# Command-line benchmarks of QVREncoder against plain ffmpeg:
#  1. start-up: "QVREncoder --print-models" against two bare "ffmpeg -hide_banner -encoders"
#     runs (what the model listing needs of FFmpeg);
#  2. conversion: the whole command converting one 10-second clip against the very
#     ffmpeg command the program runs for it.
# Median times and ratios are printed; the last line is "ratio: N.NN" (conversion).
# Usage: bench/cli/run.sh [build-dir]   (default: build; the QVREncoder target is built)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build}"
runs_start="${QVR_BENCH_START_RUNS:-9}"
runs_conv="${QVR_BENCH_CONVERT_RUNS:-3}"
model="QVR-27inch-Portrait"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" QVREncoder >/dev/null 2>&1 || ninja -C "$build" QVREncoder
exe="$build/bin/QVREncoder"
ffmpeg_bin="$(command -v ffmpeg)"
ffprobe_bin="$(command -v ffprobe)"

work="$(mktemp -d /tmp/qvr-bench-cli.XXXXXX)"
trap 'rm -rf "$work"' EXIT
# The development build takes FFmpeg from its working directory.
ln -s "$ffmpeg_bin" "$work/ffmpeg"
ln -s "$ffprobe_bin" "$work/ffprobe"

now() { date +%s.%N; }
median() { python3 -c 'import sys,statistics; print("%.4f" % statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# ---- start-up ------------------------------------------------------------------
t_prog=(); t_ff=()
for _ in $(seq "$runs_start"); do
  s=$(now); (cd "$work" && "$exe" --print-models >/dev/null); e=$(now)
  t_prog+=("$(python3 -c "print($e-$s)")")
  s=$(now); "$ffmpeg_bin" -hide_banner -encoders >/dev/null; "$ffmpeg_bin" -hide_banner -encoders >/dev/null; e=$(now)
  t_ff+=("$(python3 -c "print($e-$s)")")
done
m_prog=$(median "${t_prog[@]}"); m_ff=$(median "${t_ff[@]}")
start_ratio=$(python3 -c "print('%.2f' % ($m_prog/$m_ff))")
echo "start-up: QVREncoder --print-models ${m_prog}s, 2x ffmpeg -encoders ${m_ff}s, ratio ${start_ratio} (median of $runs_start)"

# ---- conversion ----------------------------------------------------------------
clip="$work/in/clip.mp4"
mkdir -p "$work/in"
"$ffmpeg_bin" -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=640x360:rate=10:duration=10" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=10" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$clip"

# Capture the encode command the program runs, through a logging ffmpeg.
capdir="$work/capture"
mkdir -p "$capdir"
ln -s "$ffprobe_bin" "$capdir/ffprobe"
cat > "$capdir/ffmpeg" <<SH
#!/usr/bin/env bash
printf '%s\0' "\$@" > "$capdir/args.\$\$"
exec "$ffmpeg_bin" "\$@"
SH
chmod +x "$capdir/ffmpeg"
(cd "$capdir" && "$exe" --input "$clip" --model "$model" --output "$work/out" --disable-cli-progress >/dev/null 2>&1)
encode_args=""
for f in "$capdir"/args.*; do
  if python3 - "$f" <<'PY'
import sys
a = open(sys.argv[1], 'rb').read().split(b'\0')
sys.exit(0 if b'-progress' in a else 1)
PY
  then encode_args="$f"; fi
done
if [ -z "$encode_args" ]; then echo "no encode command captured" >&2; exit 1; fi
mapfile -d '' -t cmd < "$encode_args"
echo "ffmpeg ${cmd[*]}"

t_prog=(); t_ff=()
for _ in $(seq "$runs_conv"); do
  rm -rf "$work/out"
  s=$(now); (cd "$work" && "$exe" --input "$clip" --model "$model" --output "$work/out" --disable-cli-progress >/dev/null 2>&1); e=$(now)
  t_prog+=("$(python3 -c "print($e-$s)")")
  rm -rf "$work/out"; mkdir -p "$work/out"
  s=$(now); (cd "$work" && "$ffmpeg_bin" "${cmd[@]}" >/dev/null 2>&1); e=$(now)
  t_ff+=("$(python3 -c "print($e-$s)")")
done
m_prog=$(median "${t_prog[@]}"); m_ff=$(median "${t_ff[@]}")
conv_ratio=$(python3 -c "print('%.2f' % ($m_prog/$m_ff))")
echo "conversion (10 s clip): QVREncoder ${m_prog}s, plain ffmpeg ${m_ff}s (median of $runs_conv)"
echo "start-up ratio: ${start_ratio}"
echo "ratio: ${conv_ratio}"
