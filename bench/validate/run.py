import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

MODEL = os.environ.get("MODEL", "QVR-27inch-Portrait")
CLIPS = int(os.environ.get("CLIPS", 20))


def main():
    build, work = pairs.start(ROOT, "qvr-bench-validate.")
    exe = os.path.join(build, "bin", "QVREncoder")
    try:
        folder = os.path.join(work, "outputs")
        os.makedirs(folder)
        first = os.path.join(folder, "clip00_QVR_encoded.mp4")
        # A file as the model demands it: 1080x1920 HEVC tagged hvc1, AAC at 48000 Hz.
        subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-y",
                        "-f", "lavfi", "-i", "color=white:s=1080x1920:r=30:d=1",
                        "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1",
                        "-c:v", "libx265", "-preset", "ultrafast", "-tag:v", "hvc1", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-ar", "48000", "-shortest", first],
                       check=True, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files = [first]
        for i in range(1, CLIPS):
            files.append(os.path.join(folder, f"clip{i:02d}_QVR_encoded.mp4"))
            shutil.copy(first, files[-1])
        tools = pairs.ffmpeg_dir(work)
        ours_cmd = [exe, "--is-qvr-ready", "--input", folder, "--model", MODEL]
        cap = pairs.capture(work, ours_cmd)
        probes = [args for tool, args in cap if tool == "ffprobe"]
        if not probes:
            sys.exit("no ffprobe run captured")
        probe = next(a for a in probes if any(x in files for x in a))
        at = next(i for i, x in enumerate(probe) if x in files)
        print("plain: ffprobe " + " ".join(probe) + f"  (x{CLIPS}, one after another)")

        def ours():
            t0 = time.perf_counter()
            r = subprocess.run(ours_cmd, cwd=tools, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                sys.exit(f"--is-qvr-ready failed with status {r.returncode}")
            return time.perf_counter() - t0

        def plain():
            return pairs.probes_in_a_row(probe, at, files)

        ratio = pairs.run_pairs(ours, plain)
        return pairs.finish(ratio, [f"goal: at most 0.50 ({CLIPS} outputs)"], plain_does_less=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
