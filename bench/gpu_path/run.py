import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

X264_MODEL = "Bench-x264-Portrait"
OWN_MODEL = "QVR-27inch-Portrait"


def app_copy(build, work):
    """The built program in a folder of its own whose presets add a libx264 model."""
    app = os.path.join(work, "app")
    os.makedirs(app)
    shutil.copy2(os.path.join(build, "bin", "QVREncoder"), app)
    shutil.copytree(os.path.join(build, "bin", "assets"), os.path.join(app, "assets"))
    shutil.copytree(os.path.join(build, "bin", "config"), os.path.join(app, "config"))
    path = os.path.join(app, "config", "config.json")
    with open(path) as f:
        cfg = json.load(f)
    base = next(m for m in cfg["sizes_options"] if m.get("name") == OWN_MODEL)
    cfg["sizes_options"].append(dict(base, name=X264_MODEL, video_codec="libx264"))
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    return os.path.join(app, "QVREncoder")


def peak_kib(cmd, cwd):
    """Peak resident memory (VmHWM) of the program itself, read until it ends."""
    p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    peak = 0
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.05)
    if p.returncode != 0:
        sys.exit(f"run failed with status {p.returncode}")
    return peak


def main():
    build, work = pairs.start(ROOT, "qvr-bench-gpu.")
    try:
        exe = app_copy(build, work)
        clip = os.path.join(work, "in", "clip.mp4")
        pairs.make_clip(clip, "1920x1080", 30, 10)
        short = os.path.join(work, "in1", "short.mp4")
        pairs.make_clip(short, "1920x1080", 30, 1)
        tools = pairs.ffmpeg_dir(work)
        out = os.path.join(work, "out")
        plain_out = os.path.join(work, "plain")
        results = []
        for model, goal in ((OWN_MODEL, 1.1), (X264_MODEL, 1.5)):
            base = [exe, "--input", clip, "--model", model, "--output", out, "--disable-cli-progress"]
            ours_cmd = base + ["--enable-filters"]
            cmd = pairs.one_encode_command(work, base, f"capture-{model}", "standard-path encode")
            plain_cmd = ["ffmpeg"] + pairs.retarget(cmd, out, plain_out)
            print(f"{model}: plain: {' '.join(plain_cmd)}")
            ratio = pairs.run_pairs(*pairs.fresh_output_sides(ours_cmd, out, plain_cmd, plain_out, tools),
                                    label=f"{model} ")
            results.append((model, goal, ratio))
        shutil.rmtree(out, ignore_errors=True)
        mem_long = peak_kib([exe, "--input", clip, "--model", X264_MODEL, "--output", out,
                             "--disable-cli-progress", "--enable-filters"], tools)
        shutil.rmtree(out, ignore_errors=True)
        mem_short = peak_kib([exe, "--input", short, "--model", X264_MODEL, "--output", out,
                              "--disable-cli-progress", "--enable-filters"], tools)
        lines = [f"{m}: ratio {r:.2f} (goal at most {g})" for m, g, r in results]
        lines.append(f"peak memory: {mem_long} KiB for 300 frames, {mem_short} KiB for 30 frames "
                     f"(ratio {mem_long / max(mem_short, 1):.3f}; goal within 5 %)")
        own = results[0][2]
        if own < pairs.BROKEN_BELOW:
            lines.append(f"BROKEN BENCHMARK: {OWN_MODEL} ratio {own:.2f} is below {pairs.BROKEN_BELOW}")
        return pairs.finish(results[1][2], lines)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
