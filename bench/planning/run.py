import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

MODEL = os.environ.get("MODEL", "QVR-27inch-Portrait")
CLIPS = int(os.environ.get("CLIPS", 200))


def until_queued(cmd, cwd):
    """Wall time from the start of cmd to the end of its planning: the "Processing N
    file(s)..." line that follows the last "Queued:" line (the first "Queued:" line
    reaches a pipe only when the program flushes its output); then the run is ended."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for line in p.stdout:
            if line.startswith(b"Processing "):
                return time.perf_counter() - t0
        sys.exit("no \"Processing\" line came")
    finally:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


def main():
    build, work = pairs.start(ROOT, "qvr-bench-planning.")
    exe = os.path.join(build, "bin", "QVREncoder")
    try:
        folder = os.path.join(work, "in")
        files = pairs.clip_folder(folder, CLIPS, "clip{:03d}.mp4", size="320x180", rate=30, seconds=1)
        first = files[0]
        tools = pairs.ffmpeg_dir(work)
        out = os.path.join(work, "out")
        ours_cmd = [exe, "--input", folder, "--model", MODEL, "--output", out]
        # The probe the planning runs for a file, as it runs it.
        cap = pairs.capture(work, [exe, "--input", first, "--model", MODEL, "--output", out,
                                   "--disable-cli-progress"])
        probe = next(args for tool, args in cap if tool == "ffprobe")
        at = probe.index(first)
        print("plain: ffprobe " + " ".join(probe) + f"  (x{CLIPS}, one after another)")

        def ours():
            return until_queued(ours_cmd, tools)

        def plain():
            return pairs.probes_in_a_row(probe, at, files)

        ratio = pairs.run_pairs(ours, plain)
        return pairs.finish(ratio, [f"goal: at most 0.30 ({CLIPS} one-second clips)"], plain_does_less=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
