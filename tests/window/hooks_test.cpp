// The clean-up hooks: the shutdown guard's table, their lines and time-outs, and the
// signal's work on the main thread through the signal pipe, also inside a modal box,
// with a real ffmpeg encode registered.
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

#include "support/child_reaper.h"
#include "support/own_case.h"
#include "toolchain/process.h"
#include "toolchain/process_registry.h"
#include "window/app_hooks.h"
#include "window_test_support.h"

using qvr::app_hooks::CleanupHooks;

namespace {

// Hooks whose clean-up, exit and console are recorded.
struct RecordedHooks {
    // The callbacks capture this and the hooks point at the member streams, so an instance has to
    // stay where it was built; a copy would still record into the original.
    RecordedHooks() {
        hooks.out = &out;
        hooks.err = &err;
        // The time-out is recorded before the throw, so a clean-up that fails still counts as
        // attempted.
        hooks.cleanup = [this](double t) {
            cleanups.push_back(t);
            if (cleanup_error) throw std::runtime_error("registry gone");
        };
        hooks.end_program = [this](int status) { ends.push_back(status); };
        hooks.previous_exception_handler = [this](std::exception_ptr) { ++reports; };
    }
    CleanupHooks hooks;
    std::ostringstream out, err;
    std::vector<double> cleanups;
    std::vector<int> ends;
    int reports = 0;
    bool cleanup_error = false;
};

enum class Hook { Signal, Interrupt, Exit, Exception };

// One case: the hooks to fire in order, then what they should leave behind. The two strings are
// the complete expected output, so an extra line from a later hook fails the row.
struct GuardRow {
    const char* name;
    std::vector<Hook> sequence;
    std::string out;
    std::string err;
    std::vector<double> cleanups;
    std::vector<int> ends;
    int reports;
};

class Guard : public ::testing::TestWithParam<GuardRow> {};

// Each row gets fresh hooks and fires its whole sequence on that one object. Since every row
// expects its own clean-up, the guard's state has to belong to the object and not to the process.
TEST_P(Guard, FirstHookCleansUpTheOthersStaySilent) {
    const GuardRow& row = GetParam();
    RecordedHooks r;
    for (Hook h : row.sequence) {
        switch (h) {
            case Hook::Signal: r.hooks.handle_signal(SIGTERM); break;
            case Hook::Interrupt: r.hooks.handle_signal(SIGINT); break;
            case Hook::Exit: r.hooks.atexit_cleanup(); break;
            case Hook::Exception:
                r.hooks.exception_handler(std::make_exception_ptr(std::runtime_error("escaped")));
                break;
        }
    }
    EXPECT_EQ(r.out.str(), row.out);
    EXPECT_EQ(r.err.str(), row.err);
    EXPECT_EQ(r.cleanups, row.cleanups);
    EXPECT_EQ(r.ends, row.ends);
    EXPECT_EQ(r.reports, row.reports);
}

const std::string kShutdownTerm = "\n[shutdown] Received signal SIGTERM, cleaning up...\n";
const std::string kException = "\n[exception] Unhandled exception, cleaning up...\n";

// The first hook decides the time-out: 3.0 for a signal, 2.0 for the exit hook or an exception. A
// signal ends the program with status 0 only if it came first, so ExceptionThenSignal expects no
// end. Exceptions are the exception to the silence: TwoExceptions prints its line twice and
// reports twice, but cleans up once.
INSTANTIATE_TEST_SUITE_P(
    Hooks, Guard,
    ::testing::Values(
        GuardRow{"SignalThenExitHook", {Hook::Signal, Hook::Exit}, kShutdownTerm, "", {3.0}, {0}, 0},
        GuardRow{"SignalThenSignal", {Hook::Signal, Hook::Interrupt}, kShutdownTerm, "", {3.0}, {0}, 0},
        GuardRow{"ExceptionThenSignal", {Hook::Exception, Hook::Signal}, "", kException, {2.0}, {}, 1},
        GuardRow{"TwoExceptions", {Hook::Exception, Hook::Exception}, "", kException + kException, {2.0}, {}, 2},
        GuardRow{"ExitHookThenSignal", {Hook::Exit, Hook::Interrupt}, "[atexit] Cleaning up ffmpeg processes...\n", "",
                 {2.0}, {}, 0},
        GuardRow{"ExitHookThenException", {Hook::Exit, Hook::Exception}, "[atexit] Cleaning up ffmpeg processes...\n",
                 kException, {2.0}, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hooks, CleanupErrorsAreReportedWithEachHooksPrefixAndTheSignalStillEnds) {
    {
        RecordedHooks r;
        r.cleanup_error = true;
        r.hooks.handle_signal(SIGINT);
        EXPECT_EQ(r.out.str(), "\n[shutdown] Received signal SIGINT, cleaning up...\n");
        EXPECT_EQ(r.err.str(), "[shutdown] Error during process cleanup: registry gone\n");
        // The end is requested although the clean-up threw; otherwise a failing registry would
        // leave the program running after a signal.
        EXPECT_EQ(r.ends, std::vector<int>{0});
    }
    {
        RecordedHooks r;
        r.cleanup_error = true;
        r.hooks.atexit_cleanup();
        EXPECT_EQ(r.err.str(), "[atexit] Error during cleanup: registry gone\n");
    }
    {
        RecordedHooks r;
        r.cleanup_error = true;
        r.hooks.exception_handler(std::make_exception_ptr(std::logic_error("x")));
        EXPECT_EQ(r.err.str(), kException + "[exception] Error during cleanup: registry gone\n");
        // The failed clean-up must not swallow the original exception, which still reaches the
        // previous handler.
        EXPECT_EQ(r.reports, 1);
    }
}

TEST(Hooks, SignalNamesAndTheHandledSignals) {
    EXPECT_EQ(qvr::app_hooks::signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(qvr::app_hooks::signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(qvr::app_hooks::signal_name(SIGHUP), "SIGHUP");
    // A signal outside the handled three is named by its number.
    EXPECT_EQ(qvr::app_hooks::signal_name(SIGUSR1), std::to_string(SIGUSR1));
    EXPECT_EQ(qvr::app_hooks::termination_signals(), (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
}

TEST(Hooks, InstalledExceptionHookReplacesAndPassesOnToThePreviousHandler) {
    int previous_calls = 0;
    // This handler has to be set before install_exception_hook, which takes whatever is current as
    // the previous one and so replaces the recorder's own callback.
    qvr::app_hooks::set_exception_handler([&](std::exception_ptr) { ++previous_calls; });
    RecordedHooks r;
    r.hooks.install_exception_hook();
    qvr::app_hooks::report_uncaught(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(previous_calls, 1);
    EXPECT_EQ(r.err.str(), kException);
    EXPECT_EQ(r.cleanups, std::vector<double>{2.0});
    // The installed handlers refer to locals of this test, so they are removed before those go out
    // of scope.
    qvr::app_hooks::set_exception_handler({});
}

// The signal dispositions of the test process, put back afterwards.
class SignalDispositions {
public:
    // A null new action makes sigaction only read the current disposition, so nothing changes
    // until the destructor writes the saved ones back.
    SignalDispositions() {
        for (int s : qvr::app_hooks::termination_signals()) {
            struct sigaction old;
            sigaction(s, nullptr, &old);
            saved_.emplace_back(s, old);
        }
    }
    ~SignalDispositions() {
        for (auto& [s, old] : saved_) sigaction(s, &old, nullptr);
    }

private:
    std::vector<std::pair<int, struct sigaction>> saved_;
};

// A real encode that runs for minutes unless stopped, registered as the launcher does.
std::shared_ptr<qvr::Process> long_encode() {
    // The -re option reads the input at its native rate, so 600 seconds of test picture take about
    // ten minutes instead of finishing at once. The null output leaves no file behind.
    qvr::ProcessOptions o;
    o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i",
              "testsrc=size=320x240:rate=30", "-t", "600", "-c:v", "mpeg4", "-f", "null", "-"};
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Null;
    o.stderr_mode = qvr::Stdio::Null;
    auto p = qvr::Process::spawn(o);
    qvr::ProcessRegistry::register_(p);
    return p;
}

// QTest::qWait runs the event loop between checks, which the signal's work on the main thread
// needs; a plain sleep would block it. A time-out is not reported, so callers check the condition
// again afterwards.
void wait_for(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; !done() && waited < ms; waited += 10) QTest::qWait(10);
}

TEST(Hooks, SignalWorkRunsOnTheMainThreadAndStopsTheRegisteredEncode) {
    // Declared first and so destroyed last: the old dispositions return only after the relay is
    // gone.
    SignalDispositions keep;
    qvr::test::StdoutCapture capture;
    CleanupHooks hooks;
    std::vector<int> ends;
    hooks.end_program = [&](int status) { ends.push_back(status); };
    // A second signal arrives while the first one's clean-up runs.
    hooks.cleanup = [](double timeout) {
        // Raised before cleanup_all, so the second signal is already noted while the first is
        // still being worked on.
        std::raise(SIGINT);
        qvr::ProcessRegistry::cleanup_all(timeout);
    };
    std::ostringstream out;
    hooks.out = &out;
    // Without these handlers the raise below would have the default effect of SIGTERM and kill the
    // test process.
    qvr::app_hooks::register_signal_handlers(std::cerr);
    qvr::app_hooks::SignalRelay relay(hooks);

    auto encode = long_encode();
    ASSERT_TRUE(encode->running());
    std::raise(SIGTERM);
    // No event loop has run since the raise, so an entry here would mean that the work was done
    // inside the signal handler.
    EXPECT_TRUE(ends.empty()) << "the handler itself only notes the signal";
    wait_for([&] { return !ends.empty(); });
    ASSERT_EQ(ends, std::vector<int>{0});
    EXPECT_FALSE(encode->running()) << "the registered encode is stopped";
    // The second signal is read as well, and does nothing.
    QTest::qWait(50);
    // The wait before this gives the loop time to read the SIGINT; a second end would show up as a
    // second entry.
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(out.str(), "\n[shutdown] Received signal SIGTERM, cleaning up...\n");
    // The registry prints to standard output, not to the stream given to the hooks, hence the
    // separate capture.
    EXPECT_NE(capture.text().find("[cleanup] Terminating process " + std::to_string(encode->pid())), std::string::npos);
}

TEST(Hooks, SignalIsHandledWhileAModalBoxRuns) {
    SignalDispositions keep;
    CleanupHooks hooks;
    std::vector<int> ends;
    hooks.end_program = [&](int status) { ends.push_back(status); };
    std::vector<double> cleanups;
    hooks.cleanup = [&](double t) { cleanups.push_back(t); };
    std::ostringstream out;
    hooks.out = &out;
    qvr::app_hooks::register_signal_handlers(std::cerr);
    qvr::app_hooks::SignalRelay relay(hooks);

    bool handled_inside = false;
    qvr::wintest::ModalAnswerer answers;
    // The wait runs a nested event loop while the box is still open, and the box is accepted only
    // afterwards. If the signal were held back until the box closed, the wait would run out after
    // 5000 ms and handled_inside would stay false.
    answers.then([&](QWidget* box) {
        std::raise(SIGHUP);
        wait_for([&] { return !ends.empty(); }, 5000);
        handled_inside = box->isVisible() && !ends.empty();
        static_cast<QMessageBox*>(box)->accept();
    });
    QMessageBox::information(nullptr, "Busy", "A box with its own event loop.");
    EXPECT_TRUE(handled_inside);
    EXPECT_EQ(cleanups, std::vector<double>{3.0});
    EXPECT_EQ(out.str(), "\n[shutdown] Received signal SIGHUP, cleaning up...\n");
}

// The process that the next test runs: it registers the exit hook first, as the entry
// does, and only then starts children (one still running, whose owner lets it go, and
// one already reaped), then ends normally.
TEST(ExitHookChild, Body) {
    // In an ordinary run of all tests the variable is unset and the body is skipped; it would
    // otherwise register an exit hook in the main test process.
    if (!std::getenv("QVR_EXIT_HOOK_CHILD")) GTEST_SKIP() << "helper for Hooks.TheExitHookIsRegisteredAndOutlivesTheProgramsStatics";
    // Exit functions and destructors of statics run in reverse order of registration and
    // construction. A static first built after this call would therefore be destroyed before the
    // hook runs, which is the situation this order creates.
    qvr::app_hooks::register_atexit();
    qvr::ProcessOptions o;
    // With exec, sleep takes the place of the shell, so the printed pid is that of the process
    // which has to be stopped.
    o.argv = {"/bin/sh", "-c", "exec sleep 30"};
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Null;
    {
        auto running = qvr::Process::spawn(o);
        qvr::ProcessRegistry::register_(running);
        std::cout << "CHILD-PID: " << running->pid() << std::endl;
    }
    o.argv = {"/bin/true"};
    auto ended = qvr::Process::spawn(o);
    qvr::ProcessRegistry::register_(ended);
    // Waiting reaps the child, so it is no longer active when the exit hook looks at the registry.
    EXPECT_EQ(ended->wait(10.0), 0);
}

// The exit hook runs at the normal end of the process, on objects that still exist: it
// stops the child still running, passes over the reaped one, and the status stays 0.
TEST(Hooks, TheExitHookIsRegisteredAndOutlivesTheProgramsStatics) {
    const qvr::test::OwnCaseRun r = qvr::test::run_own_case(
        "ExitHookChild.Body", {{"QVR_EXIT_HOOK_CHILD", std::string("1")}, {"QT_QPA_PLATFORM", std::string("offscreen")}});
    EXPECT_EQ(r.returncode, 0) << r.out;
    // A status of 0 is not enough, because a skipped body also exits with 0; it would show 0
    // passed tests here.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
    const auto at = r.out.find("CHILD-PID: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The 11 is the length of "CHILD-PID: ", so parsing starts at the first digit.
    const int pid = std::atoi(r.out.c_str() + at + 11);
    // atoi gives 0 for text without digits, and kill with pid 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    const auto lines = qvr::test::lines_of(r.out);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("[atexit] Cleaning up ffmpeg processes...")) << r.out;
    // Two children were registered, and the count of 1 shows that the reaped one was passed over.
    EXPECT_TRUE(has("[cleanup] Terminating 1 active ffmpeg processes...")) << r.out;
    EXPECT_TRUE(has("[cleanup] Terminating process " + std::to_string(pid))) << r.out;
    EXPECT_TRUE(has("[cleanup] Process cleanup complete")) << r.out;
    // The child may take a moment to disappear after the helper has ended, so it is polled for up
    // to 200 times 25 ms, or 5 seconds.
    for (int i = 0; i < 200 && qvr::test::pid_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(qvr::test::pid_alive(pid)) << "the exit hook stopped the child";
    // If the check failed, the sleeping child is killed here so that it does not outlive the test.
    if (qvr::test::pid_alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
