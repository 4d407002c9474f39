// The program's entry as the real executable: the command line with any argument, and
// window mode with its start-up lines and the termination signal's clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace {

using qvr::test::lines_of;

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

// Reads a child's standard output on a thread of its own, line by line.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<qvr::Process> p) : proc_(std::move(p)), thread_([this] {
        while (auto line = proc_->read_stdout_line()) {
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(*line);
        }
    }) {}
    ~LineReader() { thread_.join(); }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }
    // The first line that starts with prefix, waiting up to timeout_s for it.
    std::string wait_for_prefix(const std::string& prefix, double timeout_s) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& l : lines())
                if (l.rfind(prefix, 0) == 0) return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

private:
    std::shared_ptr<qvr::Process> proc_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Runs xdotool (keyboard input through the X server, as a user types) and returns its output.
std::string xdotool(const std::vector<std::string>& args) {
    qvr::ProcessOptions o;
    o.argv = {"/usr/bin/xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    const auto r = qvr::run_capture(o, 60.0);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out.substr(0, out.find('\n'));
}

// The id of a visible window of that title, polling up to timeout_s ("" when none).
std::string visible_window(const std::string& title, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    do {
        const std::string id = xdotool({"search", "--onlyvisible", "--name", title});
        if (!id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return "";
}

// Ends the program when the test leaves early: a termination signal, then a kill.
struct EndProgramOnExit {
    std::shared_ptr<qvr::Process> proc;
    ~EndProgramOnExit() {
        if (!proc->running()) return;
        proc->terminate();
        try {
            proc->wait(10.0);
        } catch (const std::exception&) {
            proc->kill();
            proc->wait();
        }
    }
};

bool process_gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Entry, ATerminationSignalDuringAWindowBatchStopsItsFfmpeg) {
    if (!std::getenv("DISPLAY") || !fs::exists("/usr/bin/xdotool"))
        GTEST_SKIP() << "needs an X display and xdotool";
    WorkDir wd;
    const fs::path clip = wd.dir.path() / "long.mp4";
    qvr::test::make_clip({320, 180, false, 60.0}, clip);

    qvr::ProcessOptions o;
    o.argv = {QVR_EXECUTABLE};
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Null;
    o.cwd = wd.dir.str();
    o.env_changes["QT_QPA_PLATFORM"] = "xcb";
    auto proc = qvr::Process::spawn(o);
    LineReader out(proc);
    EndProgramOnExit end_program{proc};

    // The user picks the clip with the Open key and starts with Ctrl+Return. Keys sent
    // before the window takes them are lost under load, so each step is checked and
    // repeated.
    const std::string window = visible_window("^QVREncoder$", 60.0);
    ASSERT_FALSE(window.empty());
    std::string dialog;
    for (int attempt = 0; attempt < 6 && dialog.empty(); ++attempt) {
        xdotool({"windowfocus", "--sync", window, "key", "ctrl+o"});
        dialog = visible_window("^Select Input File$", 10.0);
    }
    ASSERT_FALSE(dialog.empty());
    xdotool({"windowfocus", "--sync", dialog, "type", "--delay", "5", clip.string()});
    for (int attempt = 0; attempt < 6 && !visible_window("^Select Input File$", 0.0).empty(); ++attempt) {
        xdotool({"windowfocus", "--sync", dialog, "key", "Return"});
        for (int i = 0; i < 50 && !visible_window("^Select Input File$", 0.0).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(visible_window("^Select Input File$", 0.0).empty());
    std::string registered;
    for (int attempt = 0; attempt < 4 && registered.empty(); ++attempt) {
        xdotool({"windowfocus", "--sync", window, "key", "ctrl+Return"});
        registered = out.wait_for_prefix("[registry] Registered process ", 60.0);
    }
    ASSERT_FALSE(registered.empty()) << "the batch started its encode";
    const int ffmpeg_pid = std::stoi(registered.substr(std::string("[registry] Registered process ").size()));
    ASSERT_FALSE(process_gone(ffmpeg_pid));

    ::kill(proc->pid(), SIGTERM);
    EXPECT_EQ(proc->wait(60.0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_gone(ffmpeg_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(ffmpeg_pid)) << "no ffmpeg child is left";
    const auto lines = out.lines();
    EXPECT_EQ(count_of(lines, "[shutdown] Received signal SIGTERM, cleaning up..."), 1);
    EXPECT_EQ(count_of(lines, "[cleanup] Terminating process " + std::to_string(ffmpeg_pid)), 1);
}

}  // namespace
