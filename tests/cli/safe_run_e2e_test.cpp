// The built QVREncoder interrupted mid-encode, killed outright, fed its inputs through
// standard input, writing from several threads at once, and given a model it cannot
// encode for: no ffmpeg outlives it, no file takes a final name unless its encode
// finished, FFmpeg never reads the program's standard input, console lines stay whole.
#include <gtest/gtest.h>

#include "support/child_reaper.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "cli/cli_test_support.h"
#include "support/clips.h"
#include "support/exfat_image.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::names_in;
using qvr::test::TempDir;

const std::string kModel = "QVR-27inch-Portrait";

// Waits up to `seconds` for pid to end; true when it did.
bool ends_within(int pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (qvr::test::pid_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program started in a process group (and session) of its own, so that a signal
// to its group reaches it and its children and nothing of the test. The test ends
// within `limit_s` of the start.
std::shared_ptr<qvr::Process> start_program(const std::vector<std::string>& args, const std::string& cwd,
                                            double limit_s = 40.0) {
    qvr::ProcessOptions o;
    o.argv = {"/usr/bin/setsid", QVR_EXECUTABLE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_to_stdout = true;
    o.cwd = cwd;
    // The program and what it started end with the test at the latest, and within a few
    // minutes in any case: a line that never comes gives a failure, not a hang.
    return qvr::test::reap_at_test_end(qvr::Process::spawn(o), true, limit_s);
}

struct Reading {
    std::string text;
    std::vector<int> children;  // pids the program registered
};

// Reads the program's lines until one starts with `prefix` (included), collecting the
// registered children on the way.
bool read_until(qvr::Process& p, const std::string& prefix, Reading& r) {
    static const std::regex registered(R"(\[registry\] Registered process (\d+))");
    while (auto line = p.read_stdout_line()) {
        r.text += *line + "\n";
        std::smatch m;
        if (std::regex_match(*line, m, registered)) r.children.push_back(std::stoi(m[1]));
        if (line->rfind(prefix, 0) == 0) return true;
    }
    return false;
}

struct InterruptCase {
    const char* name;
    int sig;
    bool whole_group;
    bool gpu;
};

void interrupt_mid_encode(const InterruptCase& c) {
    SCOPED_TRACE(c.name);
    FfmpegWorkDir work;
    TempDir in("qvr-int-in");
    qvr::test::ClipSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 20.0;
    qvr::test::make_clip(spec, in / "a_long.mp4");
    fs::copy_file(in / "a_long.mp4", in / "b_next.mp4");
    TempDir out("qvr-int-out");
    std::vector<std::string> args = {"--input", in.str(), "--model", kModel, "--output", out.str()};
    if (c.gpu) args.push_back("--enable-filters");

    auto p = start_program(args, work.str());
    Reading r;
    ASSERT_TRUE(read_until(*p, "## PROGRESS ##,1,2,", r)) << r.text;  // the first encode is under way
    ASSERT_EQ(r.children.size(), c.gpu ? 2u : 1u) << r.text;
    ASSERT_EQ(::kill(c.whole_group ? -p->pid() : p->pid(), c.sig), 0);
    read_until(*p, "\x01", r);  // to the end
    const int status = p->wait(60.0);

    EXPECT_EQ(status, 1) << r.text;
    EXPECT_TRUE(has_line(r.text, "Batch Complete!")) << r.text;
    EXPECT_TRUE(has_line(r.text, "Completed: 0/2")) << r.text;
    EXPECT_TRUE(has_line(r.text, "Failed: 1")) << r.text;
    std::smatch first;
    ASSERT_TRUE(std::regex_search(r.text, first, std::regex(R"(\[1/2\] Processing: (\S+))"))) << r.text;
    EXPECT_TRUE(has_line(r.text, "  [X] Failed: " + first[1].str())) << r.text;
    EXPECT_EQ(r.text.find("[2/2] Processing:"), std::string::npos) << r.text;
    for (int child : r.children) EXPECT_FALSE(qvr::test::pid_alive(child)) << "ffmpeg " << child << " still running";
    // Nothing under a final name, and no temporary file left either.
    EXPECT_TRUE(names_in(out.path()).empty()) << *names_in(out.path()).begin();
}

TEST(CliInterrupt, SignalsMidEncodeStopTheBatchLeaveNoFfmpegAndNoOutput) {
    for (const InterruptCase& c : {InterruptCase{"SIGTERM to the program", SIGTERM, false, false},
                                   InterruptCase{"SIGINT to the program", SIGINT, false, false},
                                   InterruptCase{"SIGINT to its process group (Ctrl-C)", SIGINT, true, false},
                                   InterruptCase{"SIGHUP to the program", SIGHUP, false, false}}) {
        interrupt_mid_encode(c);
        if (HasFatalFailure()) return;  // the next cases would wait in the same way
    }
}

TEST(CliInterrupt, SignalsStopBothProcessesOfTheGpuPath) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    for (const InterruptCase& c : {InterruptCase{"GPU path, SIGTERM to the program", SIGTERM, false, true},
                                   InterruptCase{"GPU path, Ctrl-C", SIGINT, true, true}}) {
        interrupt_mid_encode(c);
        if (HasFatalFailure()) return;  // the next cases would wait in the same way
    }
}

TEST(CliInterrupt, KilledOutrightLeavesNoFfmpegRunning) {
    qvr::test::FfmpegDir work;
    work.link_real_ffprobe();
    qvr::test::FakeTool ff;
    ff.encoders = qvr::test::encoders_listing({"libx264", "libx265"}, {"aac"});
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1", "--enable-gpl");
    ff.stdout_text = "frame=1\n";
    ff.hang = true;
    ff.ignore_term = true;  // only a kill ends it
    work.fake_ffmpeg(ff);
    TempDir in("qvr-kill-in");
    qvr::test::ClipSpec spec;
    qvr::test::make_clip(spec, in / "clip.mp4");
    TempDir out("qvr-kill-out");

    auto p = start_program({"--input", (in / "clip.mp4").string(), "--model", kModel, "--output", out.str()},
                           work.str());
    Reading r;
    ASSERT_TRUE(read_until(*p, "## PROGRESS ##,1,1,1,", r)) << r.text;
    ASSERT_EQ(r.children.size(), 1u) << r.text;
    const int ffmpeg = r.children[0];
    ASSERT_TRUE(qvr::test::pid_alive(ffmpeg));
    p->kill();
    EXPECT_EQ(p->wait(10.0), -SIGKILL);
    const bool ended = ends_within(ffmpeg, 10.0);
    if (!ended) ::kill(ffmpeg, SIGKILL);
    EXPECT_TRUE(ended) << "ffmpeg outlived the program";
    for (const auto& name : names_in(out.path())) EXPECT_NE(name, "clip_QVR_encoded.mp4");
}

// A run killed outright mid-encode onto a card (SIGKILL: nothing of the program runs
// after it) leaves its hidden partial file there, which the display device does not
// take for hidden. The same run again removes it, as nobody holds it any more, and
// leaves one whole output.
TEST(CliInterrupt, APartialFileThatAKilledRunLeftOnACardIsRemovedByTheNextRun) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegWorkDir work;
    TempDir in("qvr-kill-card-in");
    qvr::test::make_clip({320, 180, false, 4.0, "10"}, in / "long.mp4");
    const fs::path out = card / "out";
    fs::create_directories(out);
    const std::vector<std::string> args = {"--input", (in / "long.mp4").string(), "--model", kModel, "--output",
                                           out.string()};

    // The test runs two encodes in its time.
    auto p = start_program(args, work.str(), 120.0);
    Reading r;
    ASSERT_TRUE(read_until(*p, "## PROGRESS ##,1,1,", r)) << r.text;  // the encode is under way
    ASSERT_EQ(r.children.size(), 1u) << r.text;
    p->kill();
    EXPECT_EQ(p->wait(10.0), -SIGKILL);
    const bool ended = ends_within(r.children[0], 10.0);
    if (!ended) ::kill(r.children[0], SIGKILL);
    ASSERT_TRUE(ended) << "ffmpeg outlived the program";
    const std::set<std::string> left = names_in(out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->front(), '.') << *left.begin();

    const ProgramRun again = run_program(args, work.str());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(names_in(out), std::set<std::string>{"long_QVR_encoded.mp4"}) << again.out;
    EXPECT_EQ(qvr::test::video_frame_count(out / "long_QVR_encoded.mp4"), 40);
}

TEST(CliStdin, LoopReadingAFileListThroughStandardInputConvertsEveryFile) {
    FfmpegWorkDir work;
    TempDir in("qvr-list-in");
    TempDir out("qvr-list-out");
    std::string list;
    for (const char* name : {"one.mp4", "two.mp4", "three.mp4"}) {
        qvr::test::ClipSpec spec;
        spec.width = 90;
        spec.height = 160;
        spec.seconds = 0.4;
        qvr::test::make_clip(spec, in / name);
        list += (in / name).string() + "\n";
    }
    qvr::test::write_file(in / "list.txt", list);

    qvr::ProcessOptions o;
    o.argv = {"/bin/sh", "-c",
              "while read f; do \"$0\" --input \"$f\" --model \"$1\" --output \"$2\" || echo \"FAILED $f\"; done < \"$3\"",
              QVR_EXECUTABLE, kModel, out.str(), (in / "list.txt").string()};
    o.cwd = work.str();
    auto r = qvr::run_capture(o, 300.0);
    ASSERT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(out.path()),
              (std::set<std::string>{"one_QVR_encoded.mp4", "two_QVR_encoded.mp4", "three_QVR_encoded.mp4"}))
        << r.out;
}

// A fake ffprobe that finds a 2-second 1080x1920 video with sound in any file.
void fake_probe(qvr::test::FfmpegDir& dir) {
    dir.write_script("ffprobe",
                     "echo '{\"streams\": [{\"codec_type\": \"video\", \"width\": 1080, \"height\": 1920, "
                     "\"r_frame_rate\": \"30/1\", \"avg_frame_rate\": \"30/1\", \"duration\": \"2.0\"}, "
                     "{\"codec_type\": \"audio\"}], \"format\": {\"duration\": \"2.0\"}}'\n");
}

qvr::test::FakeTool gpl_listings() {
    qvr::test::FakeTool ff;
    ff.encoders = qvr::test::encoders_listing({"libx264", "libx265"}, {"aac"});
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1-test", "--enable-gpl --enable-libx265");
    return ff;
}

TEST(CliConsole, EveryLineOfAManyFileBatchIsWhole) {
    qvr::test::FfmpegDir tools;
    fake_probe(tools);
    // Progress on standard output and error lines at the same time: the encode's reader
    // and its error drain write to the console together.
    qvr::test::FakeTool ff = gpl_listings();
    ff.extra_sh = "i=0; while [ $i -lt 300 ]; do echo \"frame=$i\"; echo \"error line number $i of this encode\" >&2; "
                  "i=$((i+1)); done";
    tools.fake_ffmpeg(ff);
    TempDir in("qvr-lines-in");
    const int files = 40;
    for (int i = 0; i < files; ++i) qvr::test::write_file(in / ("f" + std::to_string(100 + i) + ".mp4"), "x");
    TempDir out("qvr-lines-out");

    const auto r = run_program({"--input", in.str(), "--model", kModel, "--output", out.str()}, tools.str());
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000) << r.err;
    const std::string n = std::to_string(files);
    const std::regex progress("## PROGRESS ##,\\d+," + n + ",\\d+,\\d+");
    const std::regex drained(R"(\[ffmpeg-stderr\] error line number \d+ of this encode)");
    const std::regex processing("\\[\\d+/" + n + "\\] Processing: f\\d+\\.mp4");
    const std::regex success(R"(  \[OK\] Success: f\d+\.mp4)");
    int progress_lines = 0, drained_lines = 0, processing_lines = 0, successes = 0;
    std::vector<std::string> broken;
    for (const auto& line : lines_of(r.out)) {
        auto check = [&](const char* marker, const std::regex& whole, int& count) {
            if (line.find(marker) == std::string::npos) return;
            if (std::regex_match(line, whole)) ++count;
            else broken.push_back(line);
        };
        check("## PROGRESS ##", progress, progress_lines);
        check("[ffmpeg-stderr]", drained, drained_lines);
        check("Processing:", processing, processing_lines);
        check("Success:", success, successes);
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, the first: " << broken.front();
    EXPECT_EQ(progress_lines, files * 300);
    EXPECT_EQ(drained_lines, files * 300);
    EXPECT_EQ(processing_lines, files);
    EXPECT_EQ(successes, files);
}

TEST(CliPresets, ModelWithoutAPositiveWholeSizeIsRefusedBeforeAnyEncode) {
    struct Case {
        const char* x;
        const char* y;
        const char* message;
    };
    for (const Case& c : {Case{"0", "1920", "Error: Model 'Odd' has an invalid video_resolution_x: 0 (the output size "
                                            "must be a positive whole number, at most 16384)"},
                          Case{"1080", "-1920", "Error: Model 'Odd' has an invalid video_resolution_y: -1920 (the "
                                                "output size must be a positive whole number, at most 16384)"},
                          Case{"1080.5", "1920", "Error: Model 'Odd' has an invalid video_resolution_x: 1080.5 (the "
                                                 "output size must be a positive whole number, at most 16384)"},
                          Case{"\"wide\"", "1920", "Error: Model 'Odd' has an invalid video_resolution_x: \"wide\" "
                                                   "(the output size must be a positive whole number, at most 16384)"}}) {
        SCOPED_TRACE(c.message);
        ProgramWithPresets app(std::string("{\"assets_path\": \"assets\", \"sizes_options\": [{\"name\": \"Odd\", ") +
                               "\"orientation\": \"portrait\", \"video_resolution_x\": " + c.x +
                               ", \"video_resolution_y\": " + c.y + ", \"video_codec\": \"libx264\"}]}");
        qvr::test::FfmpegDir tools;
        fake_probe(tools);
        tools.fake_ffmpeg(gpl_listings());
        TempDir in("qvr-odd-in");
        qvr::test::write_file(in / "clip.mp4", "x");
        TempDir out("qvr-odd-out");

        qvr::ProcessOptions o;
        o.argv = {app.exe(), "--input", (in / "clip.mp4").string(), "--model", "Odd", "--output", out.str()};
        o.stdin_mode = qvr::Stdio::Null;
        o.cwd = tools.str();
        const auto r = qvr::run_capture(o, 120.0);
        EXPECT_EQ(r.returncode, 1) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, c.message)) << r.out;
        EXPECT_EQ(r.out.find("Queued:"), std::string::npos) << r.out;
        for (const auto& call : tools.calls("ffmpeg"))
            EXPECT_EQ(std::find(call.begin(), call.end(), "-progress"), call.end()) << "an encode ran";
        EXPECT_TRUE(names_in(out.path()).empty());
    }
}

}  // namespace
