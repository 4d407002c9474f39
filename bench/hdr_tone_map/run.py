import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

MODEL = os.environ.get("MODEL", "QVR-27inch-Portrait")
SECONDS = int(os.environ.get("SECONDS_LONG", 10))


def make_hlg_clip(path, seconds):
    """A phone-like clip: 1920x1080, 30 fps, 10-bit HEVC tagged BT.2020 HLG, with sound."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=s=1920x1080:r=30:d={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
                    "-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=error",
                    "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
                    "-colorspace", "bt2020nc", "-color_range", "tv", "-c:a", "aac", "-shortest", path],
                   check=True, stdin=subprocess.DEVNULL)


def main():
    build, work = pairs.start(ROOT, "qvr-bench-tonemap.")
    exe = os.path.join(build, "bin", "QVREncoder")
    try:
        clip = os.path.join(work, "in", "phone.mp4")
        make_hlg_clip(clip, SECONDS)
        tools = pairs.ffmpeg_dir(work)
        out = os.path.join(work, "out")
        ours_cmd = [exe, "--input", clip, "--model", MODEL, "--output", out, "--disable-cli-progress"]
        cmd = pairs.one_encode_command(work, ours_cmd)
        graph = cmd[cmd.index("-filter_complex") + 1]
        if "tonemap=" not in graph:
            sys.exit("the captured command does not tone-map: " + graph)
        plain_out = os.path.join(work, "plain")
        plain_cmd = ["ffmpeg"] + pairs.retarget(cmd, out, plain_out)
        print("plain: " + " ".join(plain_cmd))
        ratio = pairs.run_pairs(*pairs.fresh_output_sides(ours_cmd, out, plain_cmd, plain_out, tools))
        return pairs.finish(ratio, [f"goal: at most 1.05 ({MODEL}, {SECONDS} s 1920x1080 HLG clip)"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
