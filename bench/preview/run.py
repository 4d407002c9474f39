import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

CLIPS = int(os.environ.get("CLIPS", 40))
GOAL = 0.30


def main():
    build = pairs.build_dir(ROOT, sys.argv[1] if len(sys.argv) > 1 else None)
    pairs.ensure_built(ROOT, build, "qvr_bench_preview")
    driver = os.path.join(build, "bin", "qvr_bench_preview")
    work = pairs.workdir("qvr-bench-preview.")
    try:
        folder = os.path.join(work, "in")
        first = os.path.join(folder, "clip00.mp4")
        pairs.make_clip(first, "320x180", 30, 1)
        files = [first]
        for i in range(1, CLIPS):
            files.append(os.path.join(folder, f"clip{i:02d}.mp4"))
            shutil.copy(first, files[-1])
        tools = pairs.ffmpeg_dir(work)
        # The probe a refresh runs for each file, as the toolchain runs it.
        probe = [os.path.join(tools, "ffprobe"), "-show_format", "-show_streams", "-of", "json"]
        print("plain: " + " ".join(probe) + f" <file>  (x{CLIPS}, one after another)")

        def ours():
            r = subprocess.run([driver, folder, "1"], cwd=tools, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
            lines = [l for l in r.stdout.decode().splitlines() if l.startswith("refresh: ")]
            if not lines:
                sys.exit("the driver printed no refresh time")
            return float(lines[-1].split()[1])

        def plain():
            t0 = time.perf_counter()
            for f in files:
                subprocess.run(probe + [f], cwd=tools, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, check=True)
            return time.perf_counter() - t0

        ratio = pairs.run_pairs(ours, plain)
        # The refresh runs the plain side's probes several at a time: a ratio well below 1
        # is the point here, not a sign of a broken benchmark.
        print(f"goal: at most {GOAL:.2f} ({CLIPS} one-second 320x180 clips, {os.cpu_count()} cores)")
        print(f"ratio: {ratio:.2f}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
