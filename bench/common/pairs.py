"""Side-by-side timing shared by the benchmark scripts.

Every benchmark runs the built QVREncoder the way a user does and, in turn with it,
the plain FFmpeg work it stands for. One warm-up run of each side comes first; then
at least five pairs run one after the other (ours, plain, ours, plain, ...), the side
that goes first alternating from pair to pair. The figure is the median of the
per-pair ratios ours/plain, printed last as "ratio: N.NN". Our side does the plain
side's work plus its own, so a ratio below 0.97 can only come from a broken
benchmark; that is said in so many words. Where the plain side is the one-after-another
way of doing what ours does at once (planning, validation), no such floor applies.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BROKEN_BELOW = 0.97


def build_dir(root, arg=None):
    return os.path.abspath(arg or os.environ.get("BUILD_DIR") or os.path.join(root, "build"))


def ensure_built(root, build, *targets):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build, *targets], check=True, stdout=subprocess.DEVNULL)


def ffmpeg_dir(work, name="tools"):
    """A development-run FFmpeg directory: links to the system ffmpeg and ffprobe."""
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    for tool in ("ffmpeg", "ffprobe"):
        link = os.path.join(d, tool)
        if not os.path.lexists(link):
            os.symlink(shutil.which(tool), link)
    return d


def make_clip(path, size="1920x1080", rate=30, seconds=10, audio=True, codec="libx264"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    cmd = ["ffmpeg", "-hide_banner", "-v", "error", "-y",
           "-f", "lavfi", "-i", f"testsrc2=s={size}:r={rate}:d={seconds}"]
    if audio:
        cmd += ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}"]
    cmd += ["-c:v", codec, "-preset", "veryfast", "-pix_fmt", "yuv420p"]
    if audio:
        cmd += ["-c:a", "aac", "-shortest"]
    cmd.append(path)
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)


def capture(work, ours_cmd, cwd_name="capture"):
    """Runs ours_cmd once in an FFmpeg directory whose ffmpeg/ffprobe record their
    argument lists, and returns [(tool, [args...]), ...] in the order they started."""
    d = os.path.join(work, cwd_name)
    rec = os.path.join(d, "rec")
    os.makedirs(rec, exist_ok=True)
    for tool in ("ffmpeg", "ffprobe"):
        real = shutil.which(tool)
        script = os.path.join(d, tool)
        with open(script, "w") as f:
            f.write("#!/bin/bash\n"
                    f"printf '%s\\0' \"$@\" > \"{rec}/$(date +%s%N).$$.{tool}\"\n"
                    f"exec \"{real}\" \"$@\"\n")
        os.chmod(script, 0o755)
    subprocess.run(ours_cmd, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    out = []
    for name in sorted(os.listdir(rec), key=lambda n: int(n.split(".")[0])):
        with open(os.path.join(rec, name), "rb") as f:
            args = [a.decode() for a in f.read().split(b"\0")[:-1]]
        out.append((name.rsplit(".", 1)[1], args))
    return out


def encode_commands(captured):
    """The encoding ffmpeg runs among the captured ones (those writing a progress stream)."""
    return [args for tool, args in captured if tool == "ffmpeg" and "-progress" in args]


def one_encode_command(work, ours_cmd, cwd_name="capture", what="encode"):
    """The one encoding ffmpeg command that ours_cmd runs (captured as capture() does);
    the benchmark ends when it runs none or more than one."""
    cmds = encode_commands(capture(work, ours_cmd, cwd_name))
    if len(cmds) != 1:
        sys.exit(f"expected one {what} command, captured {len(cmds)}")
    return cmds[0]


def timed(cmd, cwd, **kw):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, **kw)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"run failed with status {r.returncode}: {' '.join(cmd[:6])} ...")
    return dt


def fresh_output_sides(ours_cmd, out, plain_cmd, plain_out, cwd):
    """The two sides for run_pairs, each run in cwd: ours_cmd into the folder out, which
    it makes itself, and plain_cmd into plain_out, made for it; each run removes what
    the last one wrote first."""
    def ours():
        shutil.rmtree(out, ignore_errors=True)
        return timed(ours_cmd, cwd)

    def plain():
        shutil.rmtree(plain_out, ignore_errors=True)
        os.makedirs(plain_out)
        return timed(plain_cmd, cwd)

    return ours, plain


def run_pairs(ours, plain, pairs=None, label=""):
    """ours, plain: callables that do one run and return its wall time in seconds.
    Returns the median of the per-pair ratios (also printed as the last line)."""
    pairs = int(pairs or os.environ.get("PAIRS", 5))
    pairs = max(pairs, 5)
    ours()
    plain()  # warm-up of each side: caches, page cache, first-run costs
    ratios = []
    for i in range(pairs):
        if i % 2 == 0:
            a = ours(); b = plain()
        else:
            b = plain(); a = ours()
        ratios.append(a / b)
        print(f"{label}pair {i + 1}: ours {a:.3f} s, plain {b:.3f} s, ratio {a / b:.3f}", flush=True)
    med = statistics.median(ratios)
    return med


def finish(ratio, extra_lines=(), plain_does_less=True):
    """plain_does_less: the plain side is a part of our side's work (then a ratio below
    BROKEN_BELOW is impossible); false where the plain side is the slower one-after-another
    way of doing our work (planning, validation)."""
    for line in extra_lines:
        print(line)
    if plain_does_less and ratio < BROKEN_BELOW:
        print(f"BROKEN BENCHMARK: ratio {ratio:.2f} is below {BROKEN_BELOW}: the plain side does more "
              f"work than ours, or the two sides do not do the same work")
    print(f"ratio: {ratio:.2f}")
    return 0 if ratio >= BROKEN_BELOW or not plain_does_less else 1


def workdir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    return d


def retarget(args, from_dir, to_dir):
    """The argument list with every path inside from_dir moved into to_dir (same name)."""
    from_dir = from_dir.rstrip("/") + "/"
    return [to_dir.rstrip("/") + "/" + a[len(from_dir):] if a.startswith(from_dir) else a for a in args]


def start(root, prefix, *targets):
    """Build dir (first argument or BUILD_DIR), the named targets built, and a fresh
    work folder; returns (build, work)."""
    build = build_dir(root, sys.argv[1] if len(sys.argv) > 1 else None)
    ensure_built(root, build, *(targets or ("QVREncoder",)))
    return build, workdir(prefix)


def clip_folder(folder, count, name_format, **clip):
    """count copies of one lavfi clip in folder, named name_format.format(i); returns their paths."""
    files = [os.path.join(folder, name_format.format(i)) for i in range(count)]
    make_clip(files[0], **clip)
    for f in files[1:]:
        shutil.copy(files[0], f)
    return files


def probes_in_a_row(probe, at, files, cwd=None):
    """Wall time of one ffprobe run per file, one after another; probe is the argument
    list after the executable, with the file at index at."""
    t0 = time.perf_counter()
    for f in files:
        args = list(probe)
        args[at] = f
        subprocess.run(["ffprobe"] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0
