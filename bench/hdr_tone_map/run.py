import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402

MODEL = os.environ.get("MODEL", "QVR-27inch-Portrait")
SECONDS = int(os.environ.get("SECONDS_LONG", 10))
MODEL_4K = os.environ.get("MODEL_4K", "QVR-27inch-Landscape")
SECONDS_4K = int(os.environ.get("SECONDS_4K", 4))


def make_hlg_clip(path, seconds, size="1920x1080"):
    """A phone-like clip: 30 fps, 10-bit HEVC tagged BT.2020 HLG, with sound."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=s={size}:r=30:d={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
                    "-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=error",
                    "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
                    "-colorspace", "bt2020nc", "-color_range", "tv", "-c:a", "aac", "-shortest", path],
                   check=True, stdin=subprocess.DEVNULL)


def retag_sdr(src, dst):
    """The same stream, not re-encoded, tagged BT.709 SDR in its own headers."""
    subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", src, "-c", "copy",
                    "-bsf:v", "hevc_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1",
                    "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", dst],
                   check=True, stdin=subprocess.DEVNULL)
    tags = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=color_space,color_primaries,color_transfer", "-of", "csv=p=0", dst],
                          check=True, capture_output=True, text=True).stdout.strip()
    if tags != "bt709,bt709,bt709":
        sys.exit("the re-tagged clip reads " + tags)


def against_sdr(exe, work, tools):
    """The program converting a 4K HLG clip against the program converting the same clip
    tagged SDR: what the tone map costs on top of a plain conversion."""
    hlg = os.path.join(work, "in4k", "phone4k.mp4")
    make_hlg_clip(hlg, SECONDS_4K, "3840x2160")
    sdr = os.path.join(work, "in4k-sdr", "phone4k.mp4")
    os.makedirs(os.path.dirname(sdr), exist_ok=True)
    retag_sdr(hlg, sdr)
    out, sdr_out = os.path.join(work, "out4k"), os.path.join(work, "out4k-sdr")
    hdr_cmd = [exe, "--input", hlg, "--model", MODEL_4K, "--output", out, "--disable-cli-progress"]
    sdr_cmd = [exe, "--input", sdr, "--model", MODEL_4K, "--output", sdr_out, "--disable-cli-progress"]
    graph = pairs.one_encode_command(work, hdr_cmd, "capture-4k")
    if "tonemap=" not in graph[graph.index("-filter_complex") + 1]:
        sys.exit("the 4K HLG command does not tone-map")

    def ours():
        shutil.rmtree(out, ignore_errors=True)
        return pairs.timed(hdr_cmd, tools)

    def plain():
        shutil.rmtree(sdr_out, ignore_errors=True)
        return pairs.timed(sdr_cmd, tools)

    return pairs.run_pairs(ours, plain, label="4K HLG vs SDR ")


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
        ratio = pairs.run_pairs(*pairs.fresh_output_sides(ours_cmd, out, plain_cmd, plain_out, tools),
                                label="same chain ")
        sdr_ratio = against_sdr(exe, work, tools)
        lines = [f"4K HLG against the same clip tagged SDR: ratio {sdr_ratio:.2f} "
                 f"(goal at most 1.2; {MODEL_4K}, {SECONDS_4K} s 3840x2160 clip)"]
        if sdr_ratio < pairs.BROKEN_BELOW:
            lines.append(f"BROKEN BENCHMARK: the 4K ratio {sdr_ratio:.2f} is below {pairs.BROKEN_BELOW}")
        lines.append(f"the same chain in plain ffmpeg: ratio {ratio:.2f} "
                     f"(goal at most 1.05; {MODEL}, {SECONDS} s 1920x1080 HLG clip)")
        return pairs.finish(ratio, lines)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
