import os
import shlex
import shutil
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "common"))
import pairs  # noqa: E402


def main():
    build, work = pairs.start(ROOT, "qvr-bench-cli.")
    exe = os.path.join(build, "bin", "QVREncoder")
    try:
        tools = pairs.ffmpeg_dir(work)
        ours_cmd = [exe, "--print-models"]
        listings = [args for tool, args in pairs.capture(work, ours_cmd) if tool == "ffmpeg"]
        print(f"ours runs {len(listings)} ffmpeg listing(s): " + "; ".join(" ".join(a) for a in listings))
        # The plain side runs the very listings ours runs, together as ours does.
        plain_cmd = ["bash", "-ec", " ".join(
            "ffmpeg " + " ".join(shlex.quote(a) for a in args) + " >/dev/null 2>&1 &" for args in listings) + " wait"]
        ratio = pairs.run_pairs(lambda: pairs.timed(ours_cmd, tools), lambda: pairs.timed(plain_cmd, tools),
                                pairs=os.environ.get("PAIRS", 9))
        return pairs.finish(ratio, ["goal: at most 1.2 (start-up)"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
