import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

CLIPS = int(os.environ.get("CLIPS", 40))
GOAL = 0.30


def main():
    build, work = pairs.start(ROOT, "qvr-bench-preview.", "qvr_bench_preview")
    driver = os.path.join(build, "bin", "qvr_bench_preview")
    try:
        folder = os.path.join(work, "in")
        files = pairs.clip_folder(folder, CLIPS, "clip{:02d}.mp4", size="320x180", rate=30, seconds=1)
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
            return pairs.probes_in_a_row(probe[1:] + [""], len(probe) - 1, files, cwd=tools)

        ratio = pairs.run_pairs(ours, plain)
        return pairs.finish(ratio, [f"goal: at most {GOAL:.2f} ({CLIPS} one-second 320x180 clips, "
                                    f"{os.cpu_count()} cores)"], plain_does_less=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
