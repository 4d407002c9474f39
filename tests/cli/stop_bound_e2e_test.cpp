// A stop that the work cannot obey: the built program, stuck where a stop does not reach
// (OpenGL's check on a display that never answers; an encode whose output pipes stay
// open after its ffmpeg was killed), still ends within the bound after SIGTERM, with
// the status of a stopped run, no child left and no partial file, and the outputs
// written before it intact. A second SIGINT ends it at once, leaving nothing either.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "engine/partial_output.h"
#include "support/child_reaper.h"
#include "support/clips.h"
#include "support/stuck_program.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::LineReader;
using qvr::test::TempDir;

const std::string kModel = "QVR-27inch-Portrait";

std::vector<std::string> partial_files_in(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& name : qvr::test::names_in(folder))
        if (qvr::partialOutput::is_partial_name(name)) out.push_back(name);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The program started on files of this test, with its console (both streams) read as
// it runs; killed when the test ends early.
class StuckRun : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args, const std::string& display) {
        qvr::ProcessOptions o;
        o.argv = {QVR_EXECUTABLE};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdin_mode = qvr::Stdio::Null;
        o.stdout_mode = qvr::Stdio::Pipe;
        o.stderr_to_stdout = true;
        o.cwd = wd.str();
        o.env_changes["HOME"] = home.str();
        o.env_changes["COLUMNS"] = "80";
        o.env_changes["DISPLAY"] = display;
        proc = qvr::test::reap_at_test_end(qvr::Process::spawn(o), false, 120.0);
        out.emplace(proc);
    }
    // Replaces the work folder's ffmpeg by one whose encode of a file named with
    // `marker` gets stuck (see stuck_encode_script).
    void stick_encodes_of(const std::string& marker) {
        fs::remove(wd.path() / "ffmpeg");
        qvr::test::write_file(wd.path() / "ffmpeg", qvr::test::stuck_encode_script(marker, holder.pid_file));
        fs::permissions(wd.path() / "ffmpeg", fs::perms::owner_all, fs::perm_options::add);
    }
    // Sends SIGTERM: the program ends within the bound, with the status of a stopped run,
    // after the work had its time to stop in order.
    void term_ends_it_within_the_bound() {
        const auto t0 = std::chrono::steady_clock::now();
        ::kill(proc->pid(), SIGTERM);
        const std::optional<int> status = qvr::test::ends_within(*proc, qvr::test::kForcedEndWithin);
        ASSERT_TRUE(status.has_value()) << "still running " << qvr::test::kForcedEndWithin << " s after SIGTERM";
        EXPECT_EQ(*status, 1) << "the status of a stopped run";
        EXPECT_GE(seconds_since(t0), qvr::test::kForcedEndAfter) << "the work had its time to stop in order";
    }
    void TearDown() override {
        if (proc && proc->running()) proc->kill();
    }

    FfmpegWorkDir wd;
    TempDir home{"qvr-stop-home"};
    TempDir files{"qvr-stop-files"};
    qvr::test::KillHolderOnExit holder{files / "holder.pid"};
    std::shared_ptr<qvr::Process> proc;
    std::optional<LineReader> out;  // declared last: it goes first, once the program has ended
};

// The stop comes while OpenGL's check of --enable-filters waits on a display that never
// answers (as Mesa's context creation waits under a process limit); nothing the stop
// does reaches that call.
TEST_F(StuckRun, ATermDuringAnOpenGLCheckThatNeverReturnsEndsTheProgramWithinTheBound) {
    qvr::test::SilentDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no loopback port for the display";
    const fs::path clip = qvr::test::make_clip({160, 90, false, 0.5}, files / "clip.mp4");
    start({"--input", clip.string(), "--model", kModel, "--enable-filters"}, display.name());
    ASSERT_TRUE(display.wait_for_client(90.0)) << "the program never opened the display";
    const std::vector<int> children = qvr::test::children_of(proc->pid());

    ASSERT_NO_FATAL_FAILURE(term_ends_it_within_the_bound());
    EXPECT_TRUE(qvr::test::alive_among(children).empty()) << "a child was left";
    EXPECT_TRUE(partial_files_in(files / "QVREncoder_Output").empty());
    EXPECT_FALSE(out->wait_for_prefix("[cli] SIGTERM received, stopping the batch", 5.0).empty());
    EXPECT_FALSE(out->wait_for_prefix("[stop] The run had not stopped 10 s after the signal;", 5.0).empty());
}

// Two files: the first converts, the second's encode gets stuck with its partial file
// written; an output of an earlier run lies in the folder too.
class StuckEncode : public StuckRun {
protected:
    void SetUp() override {
        const fs::path in = files / "in";
        qvr::test::make_clip({160, 90, false, 0.5}, in / "a.mp4");
        qvr::test::make_clip({160, 90, false, 0.5}, in / "b_stuck.mp4");
        qvr::test::write_file(output / "old_QVR_encoded.mp4", kEarlier);
        stick_encodes_of("b_stuck");
        start({"--input", in.string(), "--model", kModel, "--output", output.string()}, "");
        ASSERT_GT(qvr::test::pid_from_file(holder.pid_file, 120.0), 0) << "the second encode never began";
        first_output = qvr::test::read_file(output / "a_QVR_encoded.mp4");
        ASSERT_FALSE(first_output.empty()) << "the first file was converted";
        ASSERT_EQ(partial_files_in(output).size(), 1u) << "the stuck encode writes its partial file";
        children = qvr::test::children_of(proc->pid());
        ASSERT_FALSE(children.empty()) << "the stuck encode is a child of the program";
    }
    // What the end leaves: no child, no partial file, the earlier outputs as they were.
    void expect_nothing_left() {
        EXPECT_TRUE(qvr::test::alive_among(children).empty()) << "a child was left";
        EXPECT_TRUE(partial_files_in(output).empty()) << ::testing::PrintToString(partial_files_in(output));
        EXPECT_EQ(qvr::test::read_file(output / "a_QVR_encoded.mp4"), first_output);
        EXPECT_EQ(qvr::test::read_file(output / "old_QVR_encoded.mp4"), kEarlier);
    }

    const std::string kEarlier = qvr::test::minimal_mp4("an output of an earlier run\n");
    const fs::path output = files / "out";
    std::string first_output;
    std::vector<int> children;
};

TEST_F(StuckEncode, ATermEndsTheProgramWithinTheBoundAndLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(term_ends_it_within_the_bound());
    expect_nothing_left();
    EXPECT_FALSE(out->wait_for_prefix("[stop] The run had not stopped 10 s after the signal;", 5.0).empty());
}

TEST_F(StuckEncode, ASecondSigintEndsTheProgramAtOnceAndLeavesNothingBehind) {
    ::kill(proc->pid(), SIGINT);
    ASSERT_FALSE(out->wait_for_prefix("[cli] SIGINT received, stopping the batch", 30.0).empty());
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(proc->pid(), SIGINT);
    const std::optional<int> status = qvr::test::ends_within(*proc, 5.0);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the second SIGINT";
    EXPECT_EQ(*status, -SIGINT) << "ended by the signal, as its default action does";
    EXPECT_LT(seconds_since(t0), 3.0);
    expect_nothing_left();
}

}  // namespace
