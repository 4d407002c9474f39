// The program's entry as the real executable: the command line with any argument, and
// window mode with its start-up lines and the termination signal's clean-up.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

long count_of(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// A working directory that is the development build's FFmpeg directory.
struct WorkDir {
    WorkDir() {
        fs::create_symlink("/usr/bin/ffmpeg", dir.path() / "ffmpeg");
        fs::create_symlink("/usr/bin/ffprobe", dir.path() / "ffprobe");
    }
    qvr::test::TempDir dir{"qvr-entry"};
};

std::shared_ptr<qvr::Process> start_program(const std::vector<std::string>& args, const std::string& cwd) {
    qvr::ProcessOptions o;
    o.argv = {QVR_EXECUTABLE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    o.cwd = cwd;
    o.env_changes["QT_QPA_PLATFORM"] = "offscreen";
    return qvr::Process::spawn(o);
}

TEST(Entry, AnyArgumentIsTheCommandLineWithoutStartupLines) {
    WorkDir wd;
    // No display at all: a window would abort the program.
    const std::vector<std::pair<std::vector<std::string>, int>> rows{
        {{"--help"}, 0}, {{"--print-models"}, 0}, {{"bogus"}, 2}};
    for (const auto& [args, expected] : rows) {
        qvr::ProcessOptions o;
        o.argv = {QVR_EXECUTABLE};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdin_mode = qvr::Stdio::Null;
        o.stdout_mode = qvr::Stdio::Pipe;
        o.stderr_mode = qvr::Stdio::Pipe;
        o.cwd = wd.dir.str();
        o.env_changes["QT_QPA_PLATFORM"] = std::nullopt;
        o.env_changes["DISPLAY"] = std::nullopt;
        o.env_changes["WAYLAND_DISPLAY"] = std::nullopt;
        const auto r = qvr::run_capture(o, 120.0);
        EXPECT_EQ(r.returncode, expected) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.out.find("[startup]"), std::string::npos) << args[0];
        EXPECT_EQ(r.err.find("[startup]"), std::string::npos) << args[0];
    }
}

TEST(Entry, WindowModeInstallsTheHooksAndATerminationSignalCleansUpAndEndsWithZero) {
    WorkDir wd;
    auto proc = start_program({}, wd.dir.str());
    std::vector<std::string> seen;
    // The hooks are in place once the second start-up line is out.
    while (auto line = proc->read_stdout_line()) {
        seen.push_back(*line);
        if (*line == "[startup] Cleanup handlers registered successfully") break;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "[startup] Registering cleanup handlers...");
    ASSERT_EQ(seen.back(), "[startup] Cleanup handlers registered successfully");

    ::kill(proc->pid(), SIGTERM);
    std::string rest;
    while (auto line = proc->read_stdout_line()) {
        rest += *line + "\n";
        if (*line == "[shutdown] Received signal SIGTERM, cleaning up...") {
            ::kill(proc->pid(), SIGINT);  // during the clean-up: does nothing
            break;
        }
    }
    char buf[4096];
    for (long n; (n = proc->read_stdout(buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
    const int status = proc->wait(60.0);
    EXPECT_EQ(status, 0);
    const auto lines = lines_of(rest);
    EXPECT_EQ(count_of(lines, "[shutdown] Received signal SIGTERM, cleaning up..."), 1) << rest;
    EXPECT_EQ(count_of(lines, "[shutdown] Received signal SIGINT, cleaning up..."), 0);
    // A line break comes first, so the line stands on its own.
    const auto at = rest.find("\n[shutdown] Received signal SIGTERM");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(at == 0 || rest[at - 1] == '\n') << "the line is preceded by an empty line";
    EXPECT_EQ(count_of(lines, "[cleanup] No active processes to cleanup"), 1);
    // The exit hook finds the guard taken.
    EXPECT_EQ(count_of(lines, "[atexit] Cleaning up ffmpeg processes..."), 0);
}

}  // namespace
