#pragma once
// Helpers of the command-line tests: running the built program from a working
// directory (which the development build takes as its FFmpeg directory) and reading
// its console lines.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace qvr::clitest {

namespace fs = std::filesystem;
using qvr::test::TempDir;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A working directory that doubles as the development build's FFmpeg directory.
class FfmpegWorkDir {
public:
    FfmpegWorkDir() {
        fs::create_symlink("/usr/bin/ffmpeg", dir_ / "ffmpeg");
        fs::create_symlink("/usr/bin/ffprobe", dir_ / "ffprobe");
    }
    const fs::path& path() const { return dir_.path(); }
    std::string str() const { return dir_.str(); }

private:
    TempDir dir_{"qvr-cli-e2e"};
};

// The program as a link in a folder of its own, beside a presets file of the test's.
struct ProgramWithPresets {
    explicit ProgramWithPresets(const std::string& presets_json) {
        fs::create_symlink(QVR_EXECUTABLE, dir / "QVREncoder");
        fs::create_directories(dir / "config");
        qvr::test::write_file(dir / "config" / "config.json", presets_json);
        fs::create_symlink(fs::path(QVR_EXECUTABLE).parent_path() / "assets", dir / "assets");
    }
    std::string exe() const { return (dir / "QVREncoder").string(); }
    TempDir dir{"qvr-presets-app"};
};

inline ProgramRun run_program(const std::vector<std::string>& args, const std::string& cwd,
                              const std::string& exe = QVR_EXECUTABLE) {
    qvr::ProcessOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    o.cwd = cwd;
    o.env_changes["COLUMNS"] = "80";
    auto r = qvr::run_capture(o, 300.0);
    return {r.returncode, r.out, r.err};
}

using qvr::test::lines_of;

inline bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

}  // namespace qvr::clitest
