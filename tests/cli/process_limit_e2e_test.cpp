// The built QVREncoder under a limit on its user's processes and threads (RLIMIT_NPROC,
// as container pid limits and systemd's TasksMax give): every file it cannot probe or
// encode fails with a line that names the refusal, and the run ends with status 1;
// never an abort ("terminate called ...", status 134).
//
// The kernel does not hold root to that limit: as root the program runs as a user of
// its own (setpriv), with its files handed to that user; otherwise it runs as this user
// with the limit set above the threads this user already has.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_support.h"
#include "engine/partial_output.h"
#include "support/child_reaper.h"
#include "support/clips.h"
#include "support/stuck_program.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::TempDir;

const std::string kModel = "QVR-16inch-Portrait-Flipped";

// The threads that the user `uid` runs now, all processes together.
long long threads_of_user(uid_t uid) {
    long long total = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "status");
        long long threads = 0;
        bool mine = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            if (key == "Uid:") {
                long long real = -1;
                words >> real;
                mine = real == static_cast<long long>(uid);
            } else if (key == "Threads:") {
                words >> threads;
            }
        }
        if (mine) total += threads;
    }
    return total;
}

bool tool_exists(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void hand_over(const fs::path& root, uid_t uid) {
    auto give = [uid](const fs::path& p) {
        if (::lchown(p.c_str(), uid, uid) != 0) throw std::runtime_error("cannot hand " + p.string() + " over");
    };
    give(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) give(e.path());
}

// How the program is started under a limit of `extra` more threads than its user has.
class LimitedStart {
public:
    explicit LimitedStart(const fs::path& files) {
        if (!tool_exists("/usr/bin/prlimit")) {
            why_not_ = "prlimit is not installed";
            return;
        }
        if (::geteuid() != 0) {
            uid_ = ::getuid();
            usable_ = true;
            return;
        }
        if (!tool_exists("/usr/bin/setpriv")) {
            why_not_ = "running as root, where the limit does not hold, and setpriv is not installed";
            return;
        }
        // A user of this test process alone, so that no other run counts against its limit.
        uid_ = static_cast<uid_t>(61000 + ::getpid() % 3000);
        hand_over(files, uid_);
        prefix_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                   "--clear-groups", "--"};
        qvr::ProcessOptions o;
        o.argv = prefix_;
        o.argv.insert(o.argv.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -w \"$1\"", QVR_EXECUTABLE,
                                     files.string()});
        o.stdin_mode = o.stdout_mode = o.stderr_mode = qvr::Stdio::Null;
        if (qvr::run_capture(o, 30.0).returncode != 0) {
            why_not_ = "the user " + std::to_string(uid_) + " cannot run " + std::string(QVR_EXECUTABLE) +
                       " or write " + files.string();
            return;
        }
        usable_ = true;
    }
    bool usable() const { return usable_; }
    const std::string& why_not() const { return why_not_; }

    ProgramRun run(int extra, const std::vector<std::string>& args, const fs::path& cwd, const fs::path& home) const {
        const qvr::RunResult r = qvr::run_capture(options(extra, args, cwd, home), 60.0);
        return {r.returncode, r.out, r.err};
    }
    // The same program started, its console (both streams) on its standard output pipe.
    std::shared_ptr<qvr::Process> start(int extra, const std::vector<std::string>& args, const fs::path& cwd,
                                        const fs::path& home, const std::string& display) const {
        qvr::ProcessOptions o = options(extra, args, cwd, home);
        o.stderr_to_stdout = true;
        o.env_changes["DISPLAY"] = display;
        return qvr::test::reap_at_test_end(qvr::Process::spawn(o), false, 120.0);
    }

private:
    qvr::ProcessOptions options(int extra, const std::vector<std::string>& args, const fs::path& cwd,
                                const fs::path& home) const {
        qvr::ProcessOptions o;
        o.argv = prefix_;
        o.argv.push_back("/usr/bin/prlimit");
        o.argv.push_back("--nproc=" + std::to_string(threads_of_user(uid_) + extra));
        o.argv.push_back("--");
        o.argv.push_back(QVR_EXECUTABLE);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdin_mode = qvr::Stdio::Null;
        o.stdout_mode = qvr::Stdio::Pipe;
        o.stderr_mode = qvr::Stdio::Pipe;
        o.cwd = cwd.string();
        o.env_changes["HOME"] = home.string();
        o.env_changes["COLUMNS"] = "80";
        return o;
    }

    bool usable_ = false;
    std::string why_not_;
    uid_t uid_ = 0;
    std::vector<std::string> prefix_;
};

// The folders of a limited run: its input, output and home folders, and the FFmpeg
// directory it runs in, which links the system's ffmpeg and ffprobe.
struct LimitedFiles {
    explicit LimitedFiles(const std::string& prefix) : root(prefix) {
        for (const auto& d : {in, out, home, tools}) fs::create_directories(d);
        fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
        fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
    }
    TempDir root;
    const fs::path in = root / "in", out = root / "out", home = root / "home", tools = root / "tools";
};

TEST(CliProcessLimit, RefusedThreadsAndChildrenFailTheFilesWithTheirCauseNeverAnAbort) {
    const LimitedFiles files("qvr-nproc");
    const fs::path &in = files.in, &out = files.out, &home = files.home, &tools = files.tools;
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 0.3;
    for (const char* name : {"c1.mp4", "c2.mp4", "c3.mp4", "c4.mp4"}) qvr::test::make_clip(spec, in / name);
    const LimitedStart limited(files.root.path());
    if (!limited.usable()) GTEST_SKIP() << "no process limit can be set here: " << limited.why_not();

    // Limits at which the planning probes met a refused thread and the program aborted.
    for (const int extra : {4, 5, 6, 7, 8}) {
        SCOPED_TRACE("at most " + std::to_string(extra) + " threads");
        const ProgramRun r =
            limited.run(extra, {"--input", in.string(), "--model", kModel, "--output", out.string()}, tools, home);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 1) << all;
        EXPECT_NE(all.find("Resource temporarily unavailable"), std::string::npos) << all;
        EXPECT_EQ(all.find("terminate called"), std::string::npos) << all;
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_FALSE(qvr::partialOutput::is_partial_name(e.path().filename().string())) << e.path();
    }
}

// The start-up check of the presets lists the encoders twice (the listing and the mode
// detection). Where either cannot start its ffmpeg, the check tests no model and says
// that the listing could not be run and why, never that a codec is missing or that
// FFmpeg needs reinstalling or is not installed yet; the presets still load, so the
// model listing is shown, and a conversion ends with status 1.
TEST(CliProcessLimit, AnEncoderListingThatCannotRunNamesItsCauseNeverAMissingCodec) {
    const LimitedFiles files("qvr-nproc-list");
    const fs::path &in = files.in, &out = files.out, &home = files.home, &tools = files.tools;
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 0.3;
    qvr::test::make_clip(spec, in / "c1.mp4");
    const LimitedStart limited(files.root.path());
    if (!limited.usable()) GTEST_SKIP() << "no process limit can be set here: " << limited.why_not();

    const std::string cause =
        "could not list the encoders of " + (tools / "ffmpeg").string() + ": Resource temporarily unavailable";
    const std::string check_line = "[ConfigManager] Codecs not checked, using config defaults: " + cause;
    int told = 0;
    const std::vector<std::vector<std::string>> commands = {
        {"--print-models"}, {"--input", in.string(), "--model", kModel, "--output", out.string()}};
    for (const auto& args : commands) {
        const bool listing = args.front() == "--print-models";
        for (const int extra : {1, 2, 3, 4}) {
            SCOPED_TRACE(args.front() + " with at most " + std::to_string(extra) + " threads");
            const ProgramRun r = limited.run(extra, args, tools, home);
            const std::string all = r.out + r.err;
            for (const char* wrong : {"NOT available", "Reinstall", "reinstall", "not yet installed", "MISSING"})
                EXPECT_EQ(all.find(wrong), std::string::npos) << wrong << "\n" << all;
            EXPECT_EQ(all.find("terminate called"), std::string::npos) << all;
            if (all.find(cause) != std::string::npos) {
                ++told;
                const std::vector<std::string> lines = lines_of(r.out);
                EXPECT_NE(std::find(lines.begin(), lines.end(), check_line), lines.end()) << all;
                EXPECT_EQ(r.status, listing ? 0 : 1) << all;
                if (listing) EXPECT_NE(r.out.find("Available Models:\n"), std::string::npos) << all;
            }
        }
    }
    // At the lowest limits the listings cannot start: the cause is told there.
    EXPECT_GE(told, 2);
}

// With --enable-filters, a limit this low makes Mesa's context creation (OpenGL's check
// when the batch prepares its file) wait for good. SIGTERM still ends the program within
// the bound, with the status of a stopped run, no child left and no partial file.
TEST(CliProcessLimit, ATermEndsARunStuckInOpenGLsContextCreationWithinTheBound) {
    const qvr::test::OpenXServer x;
    if (x.name().empty()) GTEST_SKIP() << "Xvfb cannot be started here";
    const LimitedFiles files("qvr-nproc-gl");
    const fs::path &in = files.in, &out = files.out, &home = files.home, &tools = files.tools;
    qvr::test::make_clip({96, 64, false, 0.3}, in / "c.mp4");
    const LimitedStart limited(files.root.path());
    if (!limited.usable()) GTEST_SKIP() << "no process limit can be set here: " << limited.why_not();

    auto proc = limited.start(6,
                              {"--input", (in / "c.mp4").string(), "--model", "QVR-27inch-Portrait", "--output",
                               out.string(), "--enable-filters"},
                              tools, home, x.name());
    qvr::test::LineReader lines(proc);
    // The check has begun once the program holds its connection to the display.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!qvr::test::holds_socket(proc->pid()) && proc->running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(qvr::test::holds_socket(proc->pid())) << "the program never opened the display";
    const std::vector<int> children = qvr::test::children_of(proc->pid());

    ::kill(proc->pid(), SIGTERM);
    const std::optional<int> status = qvr::test::ends_within(*proc, qvr::test::kForcedEndWithin);
    if (!status) proc->kill();
    ASSERT_TRUE(status.has_value()) << "still running " << qvr::test::kForcedEndWithin << " s after SIGTERM";
    EXPECT_EQ(*status, 1) << "the status of a stopped run";
    EXPECT_TRUE(qvr::test::alive_among(children).empty()) << "a child was left";
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_FALSE(qvr::partialOutput::is_partial_name(e.path().filename().string())) << e.path();
}

}  // namespace
