import os
import shutil
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

MODEL = os.environ.get("MODEL", "QVR-27inch-Portrait")


def main():
    build, work = pairs.start(ROOT, "qvr-bench-standard.")
    exe = os.path.join(build, "bin", "QVREncoder")
    try:
        clip = os.path.join(work, "in", "clip.mp4")
        pairs.make_clip(clip, "1920x1080", 30, 10)
        tools = pairs.ffmpeg_dir(work)
        out = os.path.join(work, "out")
        ours_cmd = [exe, "--input", clip, "--model", MODEL, "--output", out, "--disable-cli-progress"]
        cmd = pairs.one_encode_command(work, ours_cmd)
        plain_out = os.path.join(work, "plain")
        # The plain side writes the same file into a folder of its own.
        plain_cmd = ["ffmpeg"] + pairs.retarget(cmd, out, plain_out)
        print("plain: " + " ".join(plain_cmd))
        ratio = pairs.run_pairs(*pairs.fresh_output_sides(ours_cmd, out, plain_cmd, plain_out, tools))
        return pairs.finish(ratio, [f"goal: at most 1.03 ({MODEL}, 10 s 1920x1080 clip)"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
