// The runner never calls a failed write a success and never loses an earlier output:
// a full disk, a failed audio query, a signal mid-encode, output sizes it cannot honour,
// presets files it must not read, leftovers of killed runs, an output folder that is not
// there; and output names that fill the folder's name limit are written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "runner/runner_test_support.h"
#include "support/child_reaper.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/small_disk.h"
#include "support/stuck_program.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

namespace fs = std::filesystem;
using qvr::test::names_in;
using namespace qvr::runnertest;
using qvr::test::FfmpegDir;
using qvr::test::TempDir;

bool has_line_starting(const RunnerRun& r, const std::string& prefix, const std::string& containing = "") {
    for (const auto& l : r.lines)
        if (l.rfind(prefix, 0) == 0 && l.find(containing) != std::string::npos) return true;
    return false;
}

class RunnerSafety : public ::testing::Test {
protected:
    void SetUp() override { software_only(ffdir_); }
    FfmpegDir ffdir_;
    TempDir work_{"qvr-runner-safety"};
};

const std::vector<std::string> kSmallSize = {"--model-name", "", "--width", "320", "--height", "180", "--codec",
                                             "libx264"};

std::vector<std::string> with_size(std::vector<std::string> args) {
    args.insert(args.end(), kSmallSize.begin(), kSmallSize.end());
    return args;
}

// ffmpeg 5.1 exits 0 when the index at the end cannot be written: at every free-space
// point the file fails, naming the cause, and the earlier output stays byte for byte.
TEST_F(RunnerSafety, FullDiskFailsTheFileAndKeepsTheEarlierOutput) {
    qvr::test::ClipSpec spec;
    spec.seconds = 1.0;
    const fs::path clip = qvr::test::make_clip(spec, work_ / "A.mp4");
    const fs::path good_dir = work_ / "good";
    fs::create_directories(good_dir);
    const RunnerRun first = run_runner(with_size({clip.string(), "-o", good_dir.string()}), ffdir_.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string earlier = qvr::test::read_file(good_dir / "A_QVR_encoded.mp4");
    ASSERT_FALSE(earlier.empty());

    bool trailer_failed = false;  // the case where ffmpeg exits 0
    for (const double share : {0.1, 0.6, 0.8, 0.95}) {
        SCOPED_TRACE("free space " + std::to_string(share) + " of one output");
        qvr::test::SmallDisk disk(earlier.size() * 2 + 1024 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
        qvr::test::write_file(disk / "A_QVR_encoded.mp4", earlier);
        disk.leave_free(static_cast<std::uint64_t>(share * static_cast<double>(earlier.size())));

        const RunnerRun r = run_runner(with_size({clip.string(), "-o", disk.path().string()}), ffdir_.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.has("[result][A.mp4] code=-1")) << r.out;
        EXPECT_TRUE(r.has("Total: 1  OK: 0  Fail: 1")) << r.out;
        EXPECT_TRUE(has_line_starting(r, "[hw][A.mp4] No output written to " + (disk / "A_QVR_encoded.mp4").string(),
                                      "No space left on device"))
            << r.out;
        EXPECT_TRUE(qvr::test::read_file(disk / "A_QVR_encoded.mp4") == earlier) << "the earlier output changed";
        EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"A_QVR_encoded.mp4", "filler"}));
        if (r.out.find("ffmpeg could not write it: Error writing trailer") != std::string::npos) trailer_failed = true;
    }
    EXPECT_TRUE(trailer_failed) << "no point reached the failed write of the index";
}

// An audio query that fails is no file without sound: the file fails with the cause and
// the earlier output stays byte for byte.
TEST_F(RunnerSafety, AFailedAudioQueryFailsTheFileAndKeepsTheEarlierOutput) {
    qvr::test::ClipSpec spec;
    spec.seconds = 0.5;
    const fs::path clip = qvr::test::make_clip(spec, work_ / "A.mp4");
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    const RunnerRun first = run_runner(with_size({clip.string(), "-o", out.string()}), ffdir_.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string earlier = qvr::test::read_file(out / "A_QVR_encoded.mp4");
    ASSERT_FALSE(earlier.empty());

    ffdir_.ffprobe_failing_audio("echo 'A.mp4: Too many open files' >&2; exit 1");
    const RunnerRun r = run_runner(with_size({clip.string(), "-o", out.string()}), ffdir_.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.has("[hw][A.mp4] No output written to " + (out / "A_QVR_encoded.mp4").string() +
                      ": could not check the audio of A.mp4: ffprobe exited with status 1: A.mp4: Too many open files"))
        << r.out;
    EXPECT_TRUE(r.has("[result][A.mp4] code=-1")) << r.out;
    EXPECT_TRUE(r.has("Total: 1  OK: 0  Fail: 1")) << r.out;
    EXPECT_FALSE(has_line_starting(r, "[ffmpeg-cmd] ")) << r.out;
    EXPECT_TRUE(qvr::test::read_file(out / "A_QVR_encoded.mp4") == earlier) << "the earlier output changed";
    EXPECT_EQ(names_in(out), (std::set<std::string>{"A_QVR_encoded.mp4"}));
}

// The runner in a session of its own, so that a signal reaches it and nothing of the test.
struct StartedRunner {
    std::shared_ptr<qvr::Process> proc;
    ~StartedRunner() {
        if (proc && proc->poll() == std::nullopt) {
            ::kill(-proc->pid(), SIGKILL);
            proc->wait(10.0);
        }
    }
};

TEST_F(RunnerSafety, SignalMidEncodeStopsTheFileKeepsTheEarlierOutputAndEndsWithOne) {
    qvr::test::ClipSpec spec;
    spec.seconds = 30.0;
    const fs::path in = work_ / "in";
    fs::create_directories(in);
    qvr::test::make_clip(spec, in / "a_long.mp4");
    fs::copy_file(in / "a_long.mp4", in / "b_next.mp4");
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        TempDir out("qvr-runner-signal-out");
        qvr::test::write_file(out / "a_long_QVR_encoded.mp4", "an earlier output");
        qvr::test::write_file(out / "b_next_QVR_encoded.mp4", "another earlier output");
        qvr::ProcessOptions o;
        o.argv = {"/usr/bin/setsid", QVR_RUNNER_EXECUTABLE};
        // libx265: slow enough that the encode is still under way when the signal comes.
        for (const auto& a : std::vector<std::string>{in.string(), "-o", out.str(), "--model-name", "", "--width",
                                                      "320", "--height", "180", "--codec", "libx265"})
            o.argv.push_back(a);
        o.stdin_mode = qvr::Stdio::Null;
        o.stdout_mode = qvr::Stdio::Pipe;
        o.stderr_to_stdout = true;
        o.cwd = ffdir_.str();
        StartedRunner started{qvr::Process::spawn(o)};
        qvr::Process& p = *started.proc;

        // Under way: the plan is printed and the encode's hidden file is there.
        std::string text;
        std::vector<int> children;
        static const std::regex registered(R"(\[registry\] Registered process (\d+))");
        bool planned = false;
        std::string first;  // the file under way (the walk takes the listing's order)
        while (auto line = p.read_stdout_line()) {
            text += *line + "\n";
            if (line->rfind("[plan] ", 0) == 0) {
                first = line->substr(7, line->find(' ', 7) - 7);
                planned = true;
                break;
            }
        }
        ASSERT_TRUE(planned) << text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < deadline) {
            for (const auto& name : names_in(out.path()))
                if (name.find(".partial-") != std::string::npos) writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(writing) << text;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        while (auto line = p.read_stdout_line()) {
            text += *line + "\n";
            std::smatch m;
            if (std::regex_search(*line, m, registered)) children.push_back(std::stoi(m[1]));
        }
        EXPECT_EQ(p.wait(60.0), 1) << text;
        const std::vector<std::string> lines = lines_of(text);
        auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
        EXPECT_TRUE(has(std::string("[runner] ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                        " received, stopping the run"))
            << text;
        EXPECT_TRUE(has("--- SUMMARY ---")) << text;
        EXPECT_TRUE(has("Total: 2  OK: 0  Fail: 1")) << text;
        EXPECT_TRUE(has("[result][" + first + "] code=-1")) << text;
        EXPECT_EQ(text.find("[2/2]"), std::string::npos) << text;
        for (int child : children) EXPECT_FALSE(qvr::test::pid_alive(child)) << "ffmpeg " << child << " still running";
        EXPECT_EQ(qvr::test::read_file(out / "a_long_QVR_encoded.mp4"), "an earlier output");
        EXPECT_EQ(qvr::test::read_file(out / "b_next_QVR_encoded.mp4"), "another earlier output");
        EXPECT_EQ(names_in(out.path()), (std::set<std::string>{"a_long_QVR_encoded.mp4", "b_next_QVR_encoded.mp4"}));
    }
}

// A signal before any file has failed, while the presets are read (their codec check
// lists ffmpeg's encoders): the run ends with its summary, no file started, and
// status 1, as a run stopped short of what it was asked.
TEST_F(RunnerSafety, SignalBeforeAnyFileFailedEndsWithOne) {
    const fs::path in = work_ / "in";
    fs::create_directories(in);
    fs::copy_file(qvr::test::landscape_clip(), in / "a.mp4");
    const fs::path listing_started = ffdir_ / "listing-started";
    ffdir_.write_script("ffmpeg",
                        "for a in \"$@\"; do\n"
                        "  case \"$a\" in\n"
                        "    -encoders) : > '" + listing_started.string() + "'; sleep 2; /usr/bin/ffmpeg \"$@\"; exit ;;\n"
                        "  esac\n"
                        "done\n"
                        "exec /usr/bin/ffmpeg \"$@\"\n");
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        fs::remove(listing_started);
        TempDir out("qvr-runner-signal-out");
        qvr::ProcessOptions o;
        o.argv = {"/usr/bin/setsid", QVR_RUNNER_EXECUTABLE, in.string(), "-o", out.str(), "--model-name",
                  "QVR-27inch-Portrait", "--width", "320", "--height", "180", "--codec", "libx264"};
        o.stdin_mode = qvr::Stdio::Null;
        o.stdout_mode = qvr::Stdio::Pipe;
        o.stderr_to_stdout = true;
        o.cwd = ffdir_.str();
        StartedRunner started{qvr::Process::spawn(o)};
        qvr::Process& p = *started.proc;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(listing_started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(listing_started));
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        std::string text;
        while (auto line = p.read_stdout_line()) text += *line + "\n";
        EXPECT_EQ(p.wait(60.0), 1) << text;
        const std::vector<std::string> lines = lines_of(text);
        auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
        EXPECT_TRUE(has(std::string("[runner] ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                        " received, stopping the run"))
            << text;
        EXPECT_TRUE(has("Total: 1  OK: 0  Fail: 0")) << text;
        EXPECT_EQ(text.find("[1/1]"), std::string::npos) << text;
        EXPECT_TRUE(fs::is_empty(out.path()));
    }
}

// A signal while the files of a 300-file folder are probed: the probes under way are
// killed and no other starts, and the run ends soon after with its summary, no file
// started, no child left and status 1.
TEST(RunnerPlanningStop, ASignalWhileTheFolderIsProbedEndsWithTheSummaryAndStatusOne) {
    TempDir root("qvr-runner-plan-stop");
    qvr::test::make_slow_probe_folder(root / "in", root / "tools", 300);
    for (const auto& [sig, name] : qvr::test::kStopSignals) {
        SCOPED_TRACE(name);
        const fs::path out = root / ("out-" + name);
        fs::create_directories(out);
        const qvr::test::StopWhilePlanning r = qvr::test::stop_while_planning(
            {QVR_RUNNER_EXECUTABLE, (root / "in").string(), "-o", out.string(), "--model-name", "QVR-27inch-Portrait"},
            root / "tools", sig);
        qvr::test::expect_ended_in_order(
            r, {std::string("[runner] ") + name + " received, stopping the run", "--- SUMMARY ---", "Total: 300  OK: 0  Fail: 0"},
            {"[1/300]"});
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// Sizes that are not positive whole numbers: refused with the command line's message and
// status 1 before anything is probed.
TEST_F(RunnerSafety, NonsenseOutputSizesAreRefusedBeforeAnythingIsProbed) {
    const fs::path clip = work_ / "clip.mp4";
    fs::copy_file(qvr::test::landscape_clip(), clip);
    struct Case {
        const char* name;
        std::string width_json;          // the model's video_resolution_x ("" for --width)
        std::vector<std::string> extra;  // options
        std::string message;
    };
    const std::string model_msg = "Error: Model 'Odd' has an invalid video_resolution_x: ";
    const std::string tail = " (the output size must be a positive whole number, at most 16384)";
    const std::vector<Case> cases = {
        {"zero in the model", "0", {}, model_msg + "0" + tail},
        {"negative in the model", "-160", {}, model_msg + "-160" + tail},
        {"huge real in the model", "1e30", {}, model_msg + "1e+30" + tail},
        {"text in the model", "\"wide\"", {}, model_msg + "\"wide\"" + tail},
        {"negative --width", "1080", {"--width", "-5"}, model_msg + "-5" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path presets = qvr::test::write_file(
            work_ / "presets.json", "{\"sizes_options\": [{\"name\": \"Odd\", \"video_resolution_x\": " + c.width_json +
                                        ", \"video_resolution_y\": 1920, \"video_codec\": \"libx264\"}]}");
        std::vector<std::string> args = {clip.string(), "--config", presets.string(), "--model-name", "Odd"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunnerRun r = run_runner(args, ffdir_.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.has(c.message)) << r.out << r.err;
        EXPECT_FALSE(has_line_starting(r, "[plan]")) << r.out;
        EXPECT_FALSE(has_line_starting(r, "[1/1]")) << r.out;
    }
}

// A presets file that is not a regular file, or far too large, is refused unread.
TEST_F(RunnerSafety, PresetsFileThatIsNotARegularFileOrTooLargeIsRefused) {
    const fs::path clip = work_ / "clip.mp4";
    fs::copy_file(qvr::test::landscape_clip(), clip);
    const fs::path fifo = work_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = work_ / "big.json";
    {
        std::ofstream f(big);
        f << "{\"x\": \"" << std::string(17 * 1024 * 1024, 'a') << "\"}";
    }
    struct Case {
        std::string path;
        std::string says;
    };
    for (const Case& c : {Case{"/dev/zero", "is not a regular file"}, Case{fifo.string(), "is not a regular file"},
                          Case{big.string(), "is larger than 16 MiB"}}) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        const RunnerRun r = run_runner({clip.string(), "--config", c.path, "--model-name", "Any"}, ffdir_.path());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(has_line_starting(r, "[1/1]")) << r.out;
    }
}

// The leftover of a killed run is never an input; any other dot-file video is.
TEST_F(RunnerSafety, DotFilesAreCollectedButPartialLeftoversAreNot) {
    const fs::path in = work_ / "in";
    fs::create_directories(in);
    fs::copy_file(qvr::test::landscape_clip(), in / ".dotted.mp4");
    fs::copy_file(qvr::test::landscape_clip(), in / ".long_QVR_encoded.partial-ab12cd34.mp4");
    const RunnerRun r = run_runner(with_size({in.string()}), ffdir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[1/1] " + (in / ".dotted.mp4").string())) << r.out;
    EXPECT_TRUE(r.has("Total: 1  OK: 1  Fail: 0")) << r.out;
    EXPECT_TRUE(fs::exists(in / "QVREncoder_Output" / ".dotted_QVR_encoded.mp4"));
}

// An --output folder that does not exist is not made: each file fails, naming it.
TEST_F(RunnerSafety, MissingOutputFolderIsNotCreatedAndEachFileFails) {
    const fs::path in = work_ / "in";
    fs::create_directories(in);
    fs::copy_file(qvr::test::landscape_clip(), in / "a.mp4");
    fs::copy_file(qvr::test::portrait_clip(), in / "b.mp4");
    const fs::path missing = work_ / "no" / "such" / "folder";
    const RunnerRun r = run_runner(with_size({in.string(), "-o", missing.string()}), ffdir_.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists(work_ / "no"));
    EXPECT_TRUE(r.has("Total: 2  OK: 0  Fail: 2")) << r.out;
    for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(r.has(std::string("[result][") + name + ".mp4] code=-1")) << r.out;
        EXPECT_TRUE(r.has(std::string("[hw][") + name + ".mp4] No output written to " +
                          (missing / (std::string(name) + "_QVR_encoded.mp4")).string() +
                          ": No such file or directory"))
            << r.out;
    }
}

// Input names of 226 to 243 bytes give output names of 238 to 255 bytes, which the
// folder takes, and so the encode's hidden file beside them must fit too.
TEST_F(RunnerSafety, InputNamesWhoseOutputNamesFillTheNameLimitAreConverted) {
    const fs::path in = work_ / "in";
    const fs::path out = work_ / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    ASSERT_EQ(::pathconf(out.c_str(), _PC_NAME_MAX), 255);
    std::set<std::string> outputs;
    for (const std::size_t length : {226u, 243u}) {
        const std::string stem(length - 4, length == 226 ? 'a' : 'b');
        fs::copy_file(qvr::test::landscape_clip(), in / (stem + ".mp4"));
        outputs.insert(stem + "_QVR_encoded.mp4");
    }
    const RunnerRun r = run_runner(with_size({in.string(), "-o", out.string()}), ffdir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("Total: 2  OK: 2  Fail: 0")) << r.out;
    EXPECT_EQ(names_in(out), outputs);
}

}  // namespace
