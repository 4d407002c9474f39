// The process registry's clean-up of real children and the console logger.
#include <gtest/gtest.h>

#include "support/child_reaper.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/ffmpeg_fixture.h"
#include "support/own_case.h"
#include "toolchain/process_registry.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;
using ffmpeg_process_manager::_log;
using test::StdoutCapture;

std::shared_ptr<Process> child(const std::string& script) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Null;
    // Killed and reaped when the test ends, whatever the registry under test does.
    return test::reap_at_test_end(Process::spawn(o));
}

// The registry is process-wide; each test works with the lines of its own run and with
// children it ends itself, so earlier entries are reaped and dropped.
std::vector<std::string> cleanup_lines(double timeout, double* seconds = nullptr) {
    StdoutCapture cap;
    const auto t0 = std::chrono::steady_clock::now();
    ProcessRegistry::cleanup_all(timeout);
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return cap.lines();
}

TEST(Registry, EmptyRegistryWritesOneLine) {
    if (ProcessRegistry::size() == 0) {
        EXPECT_EQ(cleanup_lines(2.0), std::vector<std::string>{"[cleanup] No active processes to cleanup"});
        return;
    }
    // Earlier tests of this process left entries: run this test alone in a fresh process.
    const test::OwnCaseRun r =
        test::run_own_case("Registry.EmptyRegistryWritesOneLine", {{"QT_QPA_PLATFORM", std::string("offscreen")}});
    EXPECT_EQ(r.returncode, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

TEST(Registry, CleanupTerminatesWaitsAndKillsTheStubbornChild) {
    auto polite = child("exec sleep 30");
    auto stubborn = child("trap '' TERM; while :; do sleep 0.05; done");
    auto ended = child("exit 0");
    ended->wait();
    std::this_thread::sleep_for(100ms);  // let the traps be installed
    {
        StdoutCapture cap;
        ProcessRegistry::register_(polite);
        ProcessRegistry::register_(stubborn);
        ProcessRegistry::register_(ended);
        ProcessRegistry::register_(ended);  // a second add: one entry, two lines
        const auto l = cap.lines();
        EXPECT_EQ(l.size(), 4u);
        EXPECT_EQ(l[3], "[registry] Registered process " + std::to_string(ended->pid()));
    }
    const size_t total = ProcessRegistry::size();
    double secs = 0;
    const auto l = cleanup_lines(1.0, &secs);
    const std::vector<std::string> expected = {
        "[cleanup] Terminating " + std::to_string(total) + " active ffmpeg processes...",
        "[cleanup] Terminating process " + std::to_string(polite->pid()),
        "[cleanup] Terminating process " + std::to_string(stubborn->pid()),
        "[cleanup] Force killing process " + std::to_string(stubborn->pid()),
        "[cleanup] Process cleanup complete",
    };
    EXPECT_EQ(l, expected);
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 3.0);
    EXPECT_EQ(polite->wait(5.0), -SIGTERM);
    EXPECT_EQ(stubborn->wait(5.0), -SIGKILL);

    // The first run reaped its children and dropped them: a second run finds none.
    EXPECT_EQ(ProcessRegistry::size(), 0u);
    const auto again = cleanup_lines(2.0, &secs);
    EXPECT_EQ(again, (std::vector<std::string>{"[cleanup] No active processes to cleanup"}));
    EXPECT_LT(secs, 0.5);
}

// A child whose owner has collected its status is no longer held, counted or stopped.
TEST(Registry, AReapedChildIsDroppedAndNeverCounted) {
    const size_t before = ProcessRegistry::size();
    auto running = child("exec sleep 30");
    auto quick = child("exit 0");
    {
        StdoutCapture quiet;
        ProcessRegistry::register_(running);
        ProcessRegistry::register_(quick);
    }
    EXPECT_EQ(ProcessRegistry::size(), before + 2);
    EXPECT_EQ(quick->wait(5.0), 0);
    EXPECT_EQ(ProcessRegistry::size(), before + 1);
    // A child reaped before it is registered is not kept either.
    auto reaped = child("exit 0");
    EXPECT_EQ(reaped->wait(5.0), 0);
    {
        StdoutCapture cap;
        ProcessRegistry::register_(reaped);
        EXPECT_EQ(cap.lines(), std::vector<std::string>{"[registry] Registered process " + std::to_string(reaped->pid())});
    }
    EXPECT_EQ(ProcessRegistry::size(), before + 1);
    const auto l = cleanup_lines(2.0);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front(), "[cleanup] Terminating " + std::to_string(before + 1) + " active ffmpeg processes...");
    for (const auto& line : l) {
        EXPECT_NE(line, "[cleanup] Terminating process " + std::to_string(quick->pid()));
        EXPECT_NE(line, "[cleanup] Terminating process " + std::to_string(reaped->pid()));
    }
    EXPECT_EQ(running->wait(5.0), -SIGTERM);
    EXPECT_EQ(ProcessRegistry::size(), 0u);
}

TEST(Registry, ZeroTimeoutStillWaitsAtLeastATenthPerChild) {
    auto a = child("trap 'sleep 0.05; exit 0' TERM; while :; do sleep 0.01; done");
    std::this_thread::sleep_for(100ms);
    {
        StdoutCapture quiet;
        ProcessRegistry::register_(a);
    }
    double secs = 0;
    const auto l = cleanup_lines(0.0, &secs);
    // The child ends within its 0.1 s wait, so it is not killed.
    for (const auto& line : l) EXPECT_EQ(line.rfind("[cleanup] Force killing", 0), std::string::npos) << line;
    EXPECT_EQ(a->wait(5.0), 0);
}

TEST(Registry, UnregisterAndTheRegistryHoldsNoPipe) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "cat >/dev/null; echo done"};
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    auto p = Process::spawn(o);
    StdoutCapture cap;
    ProcessRegistry::register_(p);
    // Closing the owner's end of stdin ends the child although the registry holds it.
    p->close_stdin();
    EXPECT_EQ(p->read_stdout_line(), "done");
    // Ended but not yet reaped: still an entry until it is unregistered.
    const size_t n = ProcessRegistry::size();
    ProcessRegistry::unregister(p);
    EXPECT_EQ(ProcessRegistry::size(), n - 1);
    ProcessRegistry::unregister(p);  // not there: its line, nothing else
    ProcessRegistry::unregister(std::shared_ptr<Process>());
    EXPECT_EQ(ProcessRegistry::size(), n - 1);
    EXPECT_EQ(p->wait(5.0), 0);
    const auto l = cap.lines();
    EXPECT_EQ(l.back(), "[registry] Unregistered process unknown");
    EXPECT_EQ(l[l.size() - 2], "[registry] Unregistered process " + std::to_string(p->pid()));
}

TEST(Registry, ChildRegisteredDuringACleanupIsNotStoppedByIt) {
    auto stubborn = child("trap '' TERM; while :; do sleep 0.05; done");
    std::this_thread::sleep_for(100ms);
    {
        StdoutCapture quiet;
        ProcessRegistry::register_(stubborn);
    }
    std::shared_ptr<Process> late;
    std::thread cleaner([] {
        StdoutCapture quiet;
        ProcessRegistry::cleanup_all(0.6);
    });
    std::this_thread::sleep_for(200ms);
    {
        late = child("exec sleep 30");
        ProcessRegistry::register_(late);  // not blocked by the clean-up's waits
    }
    cleaner.join();
    EXPECT_TRUE(late->running());
    EXPECT_EQ(stubborn->wait(5.0), -SIGKILL);
    late->kill();
    late->wait(5.0);
}

TEST(Logger, WritesAndFlushesAndSurvivesAClosedStdout) {
    {
        StdoutCapture cap;
        _log("[x] one");
        _log("");
        EXPECT_EQ(cap.text(), "[x] one\n\n");
    }
    // A failing stream: nothing raised, the stream is usable afterwards.
    std::cout.setstate(std::ios::badbit);
    _log("lost");
    EXPECT_TRUE(std::cout.good());
    StdoutCapture cap;
    std::thread t1([] { for (int i = 0; i < 200; ++i) _log("aaaaaaaaaaaaaaaa"); });
    std::thread t2([] { for (int i = 0; i < 200; ++i) _log("bbbbbbbbbbbbbbbb"); });
    t1.join();
    t2.join();
    for (const auto& l : cap.lines()) EXPECT_TRUE(l == "aaaaaaaaaaaaaaaa" || l == "bbbbbbbbbbbbbbbb") << l;
    EXPECT_EQ(cap.lines().size(), 400u);
}

}  // namespace
}  // namespace qvr
