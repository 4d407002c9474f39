#pragma once
// Helpers of the runner's end-to-end tests: the built qvr_runner run as a child process
// from a temporary FFmpeg directory (its working directory, as a development run finds
// FFmpeg), and an FFmpeg directory that hides the system build's hardware encoders.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ffmpeg_fixture.h"
#include "toolchain/process.h"

namespace qvr::runnertest {

namespace fs = std::filesystem;
using qvr::test::FfmpegDir;
using qvr::test::lines_of;

struct RunnerRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines;  // standard output
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // The lines from the first one equal to `first`, count of them.
    std::vector<std::string> from(const std::string& first, size_t count) const {
        auto it = std::find(lines.begin(), lines.end(), first);
        std::vector<std::string> out;
        for (; it != lines.end() && out.size() < count; ++it) out.push_back(*it);
        return out;
    }
};

// An FFmpeg directory whose ffmpeg hides the hardware encoders and methods that the
// system build lists.
inline void software_only(FfmpegDir& dir) {
    dir.link_real_ffprobe();
    dir.write_script("ffmpeg",
                     "for a in \"$@\"; do\n"
                     "  case \"$a\" in\n"
                     "    -hwaccels) echo 'Hardware acceleration methods:'; echo; exit 0 ;;\n"
                     "    -encoders) /usr/bin/ffmpeg \"$@\" | grep -v -E "
                     "'_(nvenc|vaapi|qsv|v4l2m2m|amf|videotoolbox|mf|omx) '; exit 0 ;;\n"
                     "  esac\n"
                     "done\n"
                     "exec /usr/bin/ffmpeg \"$@\"\n");
}

inline RunnerRun run_runner(const std::vector<std::string>& args, const fs::path& cwd,
                     std::map<std::string, std::optional<std::string>> env = {}) {
    qvr::ProcessOptions o;
    o.argv = {QVR_RUNNER_EXECUTABLE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    o.cwd = cwd.string();
    o.env_changes = std::move(env);
    o.env_changes.emplace("COLUMNS", "80");
    o.env_changes.emplace("QVR_DISABLE_FD_SANITIZE", std::nullopt);
    const qvr::RunResult r = qvr::run_capture(o, 600.0);
    RunnerRun run;
    run.status = r.returncode;
    run.out = r.out;
    run.err = r.err;
    run.lines = lines_of(r.out);
    return run;
}

}  // namespace qvr::runnertest
