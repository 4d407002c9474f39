#!/bin/sh
# Standard-path overhead: a 10 s 1920x1080 clip with audio encoded for a portrait model
# (1080x1920, letterboxed) through the engine's batch worker and with the same ffmpeg
# command run directly, alternating; prints the median wall-time ratio ours/plain last.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
RUNS=${RUNS:-5}
CODEC=${CODEC:-libx265}
PRESET=${PRESET:-medium}

if [ ! -d "$BUILD" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD" qvr_bench_standard >/dev/null
DRIVER="$BUILD/bin/qvr_bench_standard"

WORK=$(mktemp -d /tmp/qvr-bench-standard.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM
ln -s /usr/bin/ffmpeg "$WORK/ffmpeg"
ln -s /usr/bin/ffprobe "$WORK/ffprobe"
mkdir "$WORK/ours" "$WORK/plain"

/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$WORK/clip.mp4"

cd "$WORK"
# A first run of ours gives the exact command line the engine uses.
"$DRIVER" "$WORK/clip.mp4" "$WORK/ours" 1080 1920 "$CODEC" "$PRESET" > "$WORK/first.log"
CMD=$(grep '^\[ffmpeg-cmd\] ' "$WORK/first.log" | head -n 1 | sed 's/^\[ffmpeg-cmd\] //')
[ -n "$CMD" ] || { echo "no command line logged" >&2; exit 1; }
PLAIN=$(printf '%s' "$CMD" | sed "s#$WORK/ours/#$WORK/plain/#")

python3 - "$RUNS" "$DRIVER" "$WORK" "$CODEC" "$PRESET" "$PLAIN" <<'PY'
import resource, statistics, subprocess, sys, time
runs, driver, work, codec, preset, plain = int(sys.argv[1]), *sys.argv[2:6], sys.argv[6].split(" ")
ours_cmd = [driver, f"{work}/clip.mp4", f"{work}/ours", "1080", "1920", codec, preset]
print("plain: " + " ".join(plain))
def cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime
def timed(cmd):
    c0 = cpu()
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"run failed ({r.returncode}): {cmd[0]}")
    return dt, cpu() - c0
ratios, cpu_ratios = [], []
for i in range(runs):
    # alternate which one goes first
    if i % 2 == 0:
        (a, ca) = timed(ours_cmd); (b, cb) = timed(plain)
    else:
        (b, cb) = timed(plain); (a, ca) = timed(ours_cmd)
    ratios.append(a / b)
    cpu_ratios.append(ca / cb)
    print(f"run {i + 1}: ours {a:.3f} s ({ca:.2f} s cpu), plain {b:.3f} s ({cb:.2f} s cpu), ratio {a / b:.4f}")
# CPU time (user + system of the whole process tree) is steadier on a busy machine.
print(f"cpu ratio: {statistics.median(cpu_ratios):.3f}")
print(f"ratio: {statistics.median(ratios):.2f}")
PY
