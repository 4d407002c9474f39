import os
import shlex
import shutil
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

MODEL = os.environ.get("MODEL", "QVR-27inch-Portrait")
CLIPS = int(os.environ.get("CLIPS", 20))
SECONDS = float(os.environ.get("CLIP_SECONDS", 2))
RATE = int(os.environ.get("CLIP_RATE", 10))
SIZE = os.environ.get("CLIP_SIZE", "1920x1080")


def main():
    build, work = pairs.start(ROOT, "qvr-bench-batch.")
    exe = os.path.join(build, "bin", "QVREncoder")
    try:
        folder = os.path.join(work, "in")
        pairs.clip_folder(folder, CLIPS, "clip{:02d}.mp4", size=SIZE, rate=RATE, seconds=SECONDS)
        tools = pairs.ffmpeg_dir(work)
        out = os.path.join(work, "out")
        ours_cmd = [exe, "--input", folder, "--model", MODEL, "--output", out, "--disable-cli-progress"]
        cmds = pairs.encode_commands(pairs.capture(work, ours_cmd))
        if len(cmds) != CLIPS:
            sys.exit(f"expected {CLIPS} encode commands, captured {len(cmds)}")
        plain_out = os.path.join(work, "plain")
        script = os.path.join(work, "plain.sh")
        with open(script, "w") as f:
            for args in cmds:
                f.write(" ".join(shlex.quote(a) for a in ["ffmpeg"] + pairs.retarget(args, out, plain_out)) + "\n")
        print(f"plain: bash {script} ({CLIPS} ffmpeg commands, the first: ffmpeg {' '.join(cmds[0])})")

        ratio = pairs.run_pairs(*pairs.fresh_output_sides(ours_cmd, out, ["bash", "-e", script], plain_out, tools))
        return pairs.finish(ratio, [f"goal: at most 1.10 ({CLIPS} clips of {SECONDS:g} s, {SIZE} at {RATE} fps, {MODEL})"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
