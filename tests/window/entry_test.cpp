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
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "engine/partial_output.h"
#include "support/child_reaper.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/stuck_program.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace {

using qvr::test::ends_within;
using qvr::test::LineReader;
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
        if (!proc || !proc->running()) return;
        proc->terminate();
        try {
            proc->wait(10.0);
        } catch (const std::exception&) {
            proc->kill();
            proc->wait();
        }
    }
};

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
    // A start that was taken but is slow only makes the next press a no-op (the start
    // button is disabled by then); a lost press is sent again after 15 s, not a minute.
    for (int attempt = 0; attempt < 4 && registered.empty(); ++attempt) {
        xdotool({"windowfocus", "--sync", window, "key", "ctrl+Return"});
        registered = out.wait_for_prefix("[registry] Registered process ", 15.0);
    }
    ASSERT_FALSE(registered.empty()) << "the batch started its encode";
    const int ffmpeg_pid = std::stoi(registered.substr(std::string("[registry] Registered process ").size()));
    ASSERT_TRUE(qvr::test::pid_alive(ffmpeg_pid));

    ::kill(proc->pid(), SIGTERM);
    EXPECT_EQ(proc->wait(60.0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qvr::test::pid_alive(ffmpeg_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(qvr::test::pid_alive(ffmpeg_pid)) << "no ffmpeg child is left";
    const auto lines = out.lines();
    EXPECT_EQ(count_of(lines, "[shutdown] Received signal SIGTERM, cleaning up..."), 1);
    EXPECT_EQ(count_of(lines, "[cleanup] Terminating process " + std::to_string(ffmpeg_pid)), 1);
}

// The window's start waits in OpenGL's check on a display that never answers (as Mesa's
// context creation waits under a process limit), on the thread that would do the
// signal's work: a termination signal still ends the program within the bound, with
// the status of a signal's end.
TEST(Entry, ATerminationSignalEndsAWindowWhoseStartIsStuck) {
    WorkDir wd;
    qvr::test::SilentDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no loopback port for the display";
    qvr::ProcessOptions o;
    o.argv = {QVR_EXECUTABLE};
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_to_stdout = true;
    o.cwd = wd.dir.str();
    o.env_changes["QT_QPA_PLATFORM"] = "offscreen";
    o.env_changes["DISPLAY"] = display.name();
    auto proc = qvr::test::reap_at_test_end(qvr::Process::spawn(o), false, 100.0);
    LineReader out(proc);
    EndProgramOnExit end_program{proc};
    ASSERT_FALSE(out.wait_for_prefix("[startup] Cleanup handlers registered successfully", 60.0).empty());
    ASSERT_TRUE(display.wait_for_client(60.0)) << "the window's start never opened the display";

    const auto t0 = std::chrono::steady_clock::now();
    ::kill(proc->pid(), SIGTERM);
    const std::optional<int> status = ends_within(*proc, qvr::test::kForcedEndWithin);
    ASSERT_TRUE(status.has_value()) << "still running " << qvr::test::kForcedEndWithin << " s after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), qvr::test::kForcedEndAfter);
    EXPECT_FALSE(out.wait_for_prefix("[shutdown] The program had not ended in time;", 5.0).empty());
}

// ---- the real executable on a display of its own, with a window manager ----------------

// A virtual X display of this test's own with openbox on it, so that a close request
// (wmctrl -c) reaches the window as a user's click on the close button does. Both are
// ended and reaped when the object goes, also when the test fails.
class OwnDisplay {
public:
    static bool available() {
        for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/wmctrl", "/usr/bin/xdotool"})
            if (!fs::exists(p)) return false;
        return true;
    }
    OwnDisplay() {
        qvr::ProcessOptions x;
        x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        x.stdin_mode = qvr::Stdio::Null;
        x.stdout_mode = qvr::Stdio::Pipe;
        x.stderr_mode = qvr::Stdio::Null;
        xvfb_ = qvr::Process::spawn(x);
        if (auto line = xvfb_->read_stdout_line()) display = ":" + *line;
        if (display.size() < 2) return;
        qvr::ProcessOptions wm;
        wm.argv = {"/usr/bin/openbox"};
        wm.stdin_mode = qvr::Stdio::Null;
        wm.stdout_mode = qvr::Stdio::Null;
        wm.stderr_mode = qvr::Stdio::Null;
        wm.env_changes["DISPLAY"] = display;
        wm_ = qvr::Process::spawn(wm);
        // The window manager is up once wmctrl can name it; on a loaded machine openbox
        // may take a while to get there, so wait while it runs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        while (!ready && wm_->running() && std::chrono::steady_clock::now() < until) {
            ready = run({"/usr/bin/wmctrl", "-m"}).find("Name:") != std::string::npos;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~OwnDisplay() {
        for (auto* p : {&wm_, &xvfb_}) {
            if (!*p) continue;
            (*p)->stop_gracefully(5.0);
        }
    }
    // Runs a tool on this display and returns its standard output.
    std::string run(std::vector<std::string> argv) const {
        qvr::ProcessOptions o;
        o.argv = std::move(argv);
        o.stdin_mode = qvr::Stdio::Null;
        o.stdout_mode = qvr::Stdio::Pipe;
        o.stderr_mode = qvr::Stdio::Pipe;
        o.env_changes["DISPLAY"] = display;
        return qvr::run_capture(o, 60.0).out;
    }
    // The id of a visible window of exactly that title ("" when none), polling up to timeout_s.
    std::string window(const std::string& title, double timeout_s) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        do {
            std::string id = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            id = id.substr(0, id.find('\n'));
            if (!id.empty()) return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return "";
    }
    // Activates the window and types the keys into it.
    void keys(const std::string& id, const std::vector<std::string>& keys) const {
        std::vector<std::string> argv{"/usr/bin/xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        run(argv);
    }
    void type(const std::string& id, const std::string& text) const {
        run({"/usr/bin/xdotool", "windowactivate", "--sync", id, "type", "--delay", "5", text});
    }
    // A close request to the window of that title, through the window manager.
    void close(const std::string& title) const { run({"/usr/bin/wmctrl", "-F", "-c", title}); }

    std::string display;
    bool ready = false;

private:
    std::shared_ptr<qvr::Process> xvfb_, wm_;
};

std::shared_ptr<qvr::Process> start_on(const OwnDisplay& d, const std::string& cwd) {
    qvr::ProcessOptions o;
    o.argv = {QVR_EXECUTABLE};
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Null;
    o.cwd = cwd;
    o.env_changes["QT_QPA_PLATFORM"] = "xcb";
    o.env_changes["DISPLAY"] = d.display;
    return qvr::Process::spawn(o);
}

// Opens the clip with the Open key, types its path into the dialog, and starts the
// batch with Ctrl+Return; each step is checked and repeated, since keys sent before the
// window takes them are lost under load. Returns the pid of the registered ffmpeg.
int open_and_start(const OwnDisplay& d, const LineReader& out, const fs::path& clip) {
    const std::string window = d.window("QVREncoder", 60.0);
    EXPECT_FALSE(window.empty());
    if (window.empty()) return -1;
    std::string dialog;
    for (int attempt = 0; attempt < 6 && dialog.empty(); ++attempt) {
        d.keys(window, {"ctrl+o"});
        dialog = d.window("Select Input File", 10.0);
    }
    EXPECT_FALSE(dialog.empty());
    if (dialog.empty()) return -1;
    d.type(dialog, clip.string());
    for (int attempt = 0; attempt < 6 && !d.window("Select Input File", 0.0).empty(); ++attempt) {
        d.keys(dialog, {"Return"});
        for (int i = 0; i < 50 && !d.window("Select Input File", 0.0).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(d.window("Select Input File", 0.0).empty());
    std::string registered;
    for (int attempt = 0; attempt < 4 && registered.empty(); ++attempt) {
        d.keys(window, {"ctrl+Return"});
        registered = out.wait_for_prefix("[registry] Registered process ", 15.0);
    }
    EXPECT_FALSE(registered.empty()) << "the batch started its encode";
    if (registered.empty()) return -1;
    return std::stoi(registered.substr(std::string("[registry] Registered process ").size()));
}

// The real program on a display of its own with a window manager, in a working
// directory that holds the system's ffmpeg; start_batch opens a clip and starts it.
class WindowSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OwnDisplay::available()) GTEST_SKIP() << "needs Xvfb, openbox, wmctrl and xdotool";
        display_.emplace();
        ASSERT_TRUE(display_->ready) << "the window manager did not start on " << display_->display;
    }
    // Starts the program, opens a clip of that length and starts its batch; returns the
    // pid of the registered ffmpeg.
    int start_batch(const std::string& name, bool audio, double seconds) {
        const fs::path clip = wd.dir.path() / name;
        qvr::test::make_clip({320, 180, audio, seconds}, clip);
        proc = start_on(*display_, wd.dir.str());
        out.emplace(proc);
        end_program.proc = proc;
        return open_and_start(*display_, *out, clip);
    }
    const OwnDisplay& display() const { return *display_; }
    // Asks the window to close until it asks whether to stop the batch; that box's
    // window, or "" when it never showed.
    std::string ask_to_close() const {
        std::string question;
        for (int attempt = 0; attempt < 4 && question.empty(); ++attempt) {
            display().close("QVREncoder");
            question = display().window("Encoding in Progress", 10.0);
        }
        return question;
    }

    std::optional<OwnDisplay> display_;
    WorkDir wd;
    std::shared_ptr<qvr::Process> proc;
    std::optional<LineReader> out;
    EndProgramOnExit end_program;  // first to go: the program ends before its reader joins
};

// A conversion through the window, its notice dismissed, then a normal close: the exit
// hook cleans up and the program ends with status 0, never by a signal.
TEST_F(WindowSession, AfterAConversionTheWindowClosesWithStatusZero) {
    const int ffmpeg_pid = start_batch("short.mp4", true, 1.0);
    ASSERT_GT(ffmpeg_pid, 0);
    const std::string notice = display().window("Process Complete", 180.0);
    ASSERT_FALSE(notice.empty()) << "the conversion ended with its notice";
    for (int attempt = 0; attempt < 6 && !display().window("Process Complete", 0.0).empty(); ++attempt) {
        display().keys(notice, {"Return"});
        for (int i = 0; i < 30 && !display().window("Process Complete", 0.0).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(display().window("Process Complete", 0.0).empty());
    EXPECT_FALSE(qvr::test::pid_alive(ffmpeg_pid));

    display().close("QVREncoder");
    const std::optional<int> status = ends_within(*proc, 60.0);
    ASSERT_TRUE(status.has_value()) << "the program ended after the close";
    EXPECT_EQ(*status, 0) << "a negative status is the signal that ended it";
    const auto lines = out->lines();
    EXPECT_EQ(count_of(lines, "[atexit] Cleaning up ffmpeg processes..."), 1);
    // The finished encode was reaped: nothing is left for the clean-up to stop.
    EXPECT_EQ(count_of(lines, "[cleanup] Terminating 1 active ffmpeg processes..."), 0);
    EXPECT_TRUE(fs::exists(wd.dir.path() / "QVREncoder_Output"));
}

// An ffmpeg that cannot be run (not executable) ends no start: the main window opens, no
// error box instead; the start-up check and the FFmpeg information name the cause; the
// prompt of an FFmpeg without a mode opens the options panel, where the mode switch is;
// and a close ends the program with status 0.
TEST_F(WindowSession, AnFfmpegThatCannotBeRunOpensTheWindowWhoseFfmpegInformationNamesTheCause) {
    const fs::path exe = wd.dir.path() / "ffmpeg";
    fs::remove(exe);
    qvr::test::write_file(exe, "#!/bin/sh\necho libx265\n");
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    proc = start_on(display(), wd.dir.str());
    out.emplace(proc);
    end_program.proc = proc;
    EXPECT_FALSE(display().window("QVREncoder", 60.0).empty()) << "the main window did not open";
    const std::string prompt = display().window("FFmpeg Not Found", 30.0);
    ASSERT_FALSE(prompt.empty()) << "the prompt of an FFmpeg without a mode";
    EXPECT_TRUE(display().window("Configuration Error", 0.0).empty());
    // Its default answer opens the options panel; the window stays.
    for (int attempt = 0; attempt < 6 && !display().window("FFmpeg Not Found", 0.0).empty(); ++attempt) {
        display().keys(prompt, {"Return"});
        for (int i = 0; i < 30 && !display().window("FFmpeg Not Found", 0.0).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(display().window("FFmpeg Not Found", 0.0).empty());
    EXPECT_FALSE(display().window("QVREncoder", 10.0).empty());
    EXPECT_TRUE(proc->running());

    display().close("QVREncoder");
    const std::optional<int> status = ends_within(*proc, 60.0);
    ASSERT_TRUE(status.has_value()) << "the program ended after the close";
    EXPECT_EQ(*status, 0);
    const std::vector<std::string> lines = out->all_lines();
    const std::string cause = "could not list the encoders of " + exe.string() + ": Permission denied";
    EXPECT_EQ(count_of(lines, "[ConfigManager] Codecs not checked, using config defaults: " + cause), 1);
    EXPECT_EQ(count_of(lines, "[AdvancedSettings] Error populating FFmpeg info: [codec-detect] Critical error "
                              "detecting encoder: " + cause),
              1);
}

// A close request while the batch encodes, answered Yes: the program ends with status 0
// within the close's bounds, its ffmpeg is gone, and no box of the batch opens after the
// window went.
TEST_F(WindowSession, CloseWithYesDuringAWindowBatchEndsTheProgram) {
    const int ffmpeg_pid = start_batch("long.mp4", false, 60.0);
    ASSERT_GT(ffmpeg_pid, 0);
    ASSERT_TRUE(qvr::test::pid_alive(ffmpeg_pid));

    const std::string question = ask_to_close();
    ASSERT_FALSE(question.empty()) << "the close asked first";
    display().keys(question, {"y"});
    const auto t0 = std::chrono::steady_clock::now();
    // Polled while the program ends: no box of the finished batch may show.
    // The main window itself stays up while the close waits for the worker; it counts
    // only when it shows again after it went.
    std::vector<std::string> late_boxes;
    std::optional<int> status;
    bool window_went = false;
    auto note = [&](const std::string& title) {
        if (std::find(late_boxes.begin(), late_boxes.end(), title) == late_boxes.end()) late_boxes.push_back(title);
    };
    while (!(status = ends_within(*proc, 0.2)) &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        for (const char* title : {"Process Error", "Process Cancelled", "Process Complete", "Batch Complete"})
            if (!display().window(title, 0.0).empty()) note(title);
        const bool window_shown = !display().window("QVREncoder", 0.0).empty();
        if (window_went && window_shown) note("QVREncoder");
        window_went = window_went || !window_shown;
    }
    EXPECT_TRUE(late_boxes.empty()) << ::testing::PrintToString(late_boxes);
    ASSERT_TRUE(status.has_value()) << "the program still runs 30 s after the close";
    EXPECT_EQ(*status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qvr::test::pid_alive(ffmpeg_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(qvr::test::pid_alive(ffmpeg_pid)) << "no ffmpeg child is left";
    const auto lines = out->lines();
    EXPECT_EQ(count_of(lines, "[atexit] Cleaning up ffmpeg processes..."), 1);
}

// A close request answered Yes while the batch's encode is stuck where the stop does not
// reach (its ffmpeg ignores SIGTERM and a process of its own keeps its output pipes
// open): the program ends within the bound, with the status of a close, its ffmpeg gone
// and the encode's partial file removed.
TEST_F(WindowSession, CloseWithYesWhileTheBatchIsStuckEndsTheProgramAndLeavesNothingBehind) {
    qvr::test::TempDir files("qvr-stuck-window");
    qvr::test::KillHolderOnExit holder{files / "holder.pid"};
    fs::remove(wd.dir.path() / "ffmpeg");
    qvr::test::write_file(wd.dir.path() / "ffmpeg", qvr::test::stuck_encode_script("stuck", holder.pid_file));
    fs::permissions(wd.dir.path() / "ffmpeg", fs::perms::owner_all, fs::perm_options::add);
    const int ffmpeg_pid = start_batch("stuck.mp4", false, 2.0);
    ASSERT_GT(ffmpeg_pid, 0);
    ASSERT_GT(qvr::test::pid_from_file(holder.pid_file, 60.0), 0) << "the encode never got stuck";
    const fs::path output = wd.dir.path() / "QVREncoder_Output";
    auto partial_files = [&output] {
        std::vector<std::string> found;
        for (const auto& name : qvr::test::names_in(output))
            if (qvr::partialOutput::is_partial_name(name)) found.push_back(name);
        return found;
    };
    ASSERT_EQ(partial_files().size(), 1u) << "the stuck encode writes its partial file";

    const std::string question = ask_to_close();
    ASSERT_FALSE(question.empty()) << "the close asked first";
    display().keys(question, {"y"});
    const std::optional<int> status = ends_within(*proc, qvr::test::kForcedEndWithin);
    ASSERT_TRUE(status.has_value()) << "the program still runs " << qvr::test::kForcedEndWithin << " s after the close";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(qvr::test::pid_alive(ffmpeg_pid)) << "no ffmpeg child is left";
    EXPECT_TRUE(partial_files().empty()) << ::testing::PrintToString(partial_files());
}

}  // namespace
