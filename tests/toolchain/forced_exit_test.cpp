// The forced end of the program: its record of live children follows every child from
// its start to its reaping; an end kills the noted children and removes the noted files
// only; an armed bound ends a program whose work hangs, also where no thread can be
// made; a second signal's end comes from inside that signal's own handler.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/forced_exit.h"
#include "support/casefold_folder.h"
#include "support/child_reaper.h"
#include "support/task_limit.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

namespace fs = std::filesystem;
namespace forced_exit = qvr::forced_exit;

std::shared_ptr<qvr::Process> start(const std::vector<std::string>& argv) {
    qvr::ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = o.stdout_mode = o.stderr_mode = qvr::Stdio::Null;
    return qvr::test::reap_at_test_end(qvr::Process::spawn(o));
}

TEST(ForcedExit, TheRecordHoldsEachChildFromItsStartUntilItIsReaped) {
    const std::size_t before = forced_exit::children_noted();
    // Reaped by a wait after a kill, by a wait after its own end, and by a poll.
    auto killed = start({"/bin/sleep", "30"});
    auto ended = start({"/bin/true"});
    auto polled = start({"/bin/true"});
    EXPECT_EQ(forced_exit::children_noted(), before + 3);
    killed->kill();
    killed->wait(10.0);
    EXPECT_EQ(forced_exit::children_noted(), before + 2);
    EXPECT_EQ(ended->wait(10.0), 0);
    EXPECT_EQ(forced_exit::children_noted(), before + 1);
    while (!polled->poll()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(forced_exit::children_noted(), before);
    // A program that cannot be started leaves nothing on the record.
    EXPECT_THROW(start({"/nonexistent/program"}), qvr::ProcessStartError);
    EXPECT_EQ(forced_exit::children_noted(), before);
}

TEST(ForcedExit, AnEndKillsTheNotedChildrenAndRemovesOnlyTheNotedFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qvr::test::DeathTestDir dir("qvr-forced-end");
    const fs::path pid_file = dir / "child.pid", partial = dir / "partial", finished = dir / "finished",
                   foreign = dir / "foreign";
    auto body = [&] {
        qvr::ProcessOptions o;
        o.argv = {"/bin/sleep", "600"};
        o.stdin_mode = o.stdout_mode = o.stderr_mode = qvr::Stdio::Null;
        auto child = qvr::Process::spawn(o);
        std::ofstream(pid_file) << child->pid() << "\n";
        forced_exit::note_file(partial.string());
        qvr::test::write_file(partial, "cut short");
        // Written and given its final name: no longer on the record.
        const int slot = forced_exit::note_file(finished.string());
        qvr::test::write_file(finished, "whole");
        forced_exit::forget_file(slot);
        qvr::test::write_file(foreign, "not ours");
        forced_exit::end_now(7, "ended by force\n");
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(7), "ended by force");
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(qvr::test::pid_alive(pid)) << "the child was left running";
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(qvr::test::read_file(finished), "whole");
    EXPECT_EQ(qvr::test::read_file(foreign), "not ours");
}

double monotonic_seconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The bound ends a program that blocks for good: with the first arming's status and line,
// after its seconds and not much later (timed from the arming, in the program itself),
// its noted file removed.
TEST(ForcedExit, AnArmedBoundEndsAProgramThatBlocksForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qvr::test::DeathTestDir dir("qvr-forced-bound");
    const fs::path partial = dir / "partial", armed_at = dir / "armed-at";
    constexpr unsigned kSeconds = 2;
    auto body = [&] {
        forced_exit::note_file(partial.string());
        qvr::test::write_file(partial, "cut short");
        qvr::test::write_file(armed_at, std::to_string(monotonic_seconds()));
        forced_exit::arm(kSeconds, 5, "bound reached\n");
        forced_exit::arm(1, 9, "armed again\n");
        for (;;) ::pause();
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(5), "bound reached");
    const double took = monotonic_seconds() - std::stod(qvr::test::read_file(armed_at));
    EXPECT_GE(took, kSeconds - 0.1);
    EXPECT_LT(took, kSeconds + 1.5) << "the bound came late";
    EXPECT_FALSE(fs::exists(partial));
}

// An end waits for the children it killed to be gone before it removes the noted files,
// also for one that the kernel holds after the kill: a writer to a slow card, whose write
// is answered only later, could otherwise still write once the names are gone.
TEST(ForcedExit, AnEndWaitsForAKilledChildThatTheKernelHoldsBeforeItRemovesTheFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The card is this process's; the death test's child, which runs the test anew,
    // takes it over (its own would be on its record, and killed by the end).
    constexpr const char* kCardVariable = "QVR_TEST_HELD_WRITE_CARD";
    std::unique_ptr<qvr::test::CaseFoldFolder> card;
    fs::path mount;
    if (const char* inherited = std::getenv(kCardVariable)) {
        mount = inherited;
    } else {
        qvr::test::CaseFoldFolder::Faults faults;
        faults.write_delay_ms = 1500;
        card = std::make_unique<qvr::test::CaseFoldFolder>(faults);
        if (!card->mounted()) GTEST_SKIP() << card->why_not();
        mount = card->path();
        ::setenv(kCardVariable, mount.c_str(), 1);
    }
    const fs::path held = mount.parent_path() / "write-held";  // CaseFoldFolder::write_held()
    qvr::test::DeathTestDir dir("qvr-forced-held");
    const fs::path partial = dir / "partial";
    auto body = [&] {
        forced_exit::note_file(partial.string());
        qvr::test::write_file(partial, "cut short");
        qvr::ProcessOptions o;
        o.argv = {"/bin/sh", "-c", "printf x > \"$0\"", (mount / "slow.mp4").string()};
        o.stdin_mode = o.stdout_mode = o.stderr_mode = qvr::Stdio::Null;
        auto writer = qvr::Process::spawn(o);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!fs::exists(held)) std::_Exit(3);  // the write never began
        forced_exit::leave_nothing();
        // Gone: its status is there to be collected at once.
        siginfo_t info {};
        const bool gone = ::waitid(P_PID, static_cast<id_t>(writer->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          info.si_pid == writer->pid();
        std::_Exit(!gone ? 1 : fs::exists(partial) ? 2 : 0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "") << "1: the files were removed while the writer still ran";
    ::unsetenv(kCardVariable);
}

// The bound needs no thread: it holds where the process may make none.
TEST(ForcedExit, AnArmedBoundHoldsWhereNoThreadCanBeMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        qvr::test::refuse_new_tasks();
        forced_exit::arm(1, 6, "bound reached\n");
        for (;;) ::pause();
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(6), "bound reached");
}

extern "C" void end_from_handler(int sig) { forced_exit::end_by_signal(sig); }

// Called from the handler of that very signal (where it is blocked), the end still comes
// by the signal, after the noted file is gone.
TEST(ForcedExit, AnEndBySignalFromThatSignalsHandlerEndsByTheSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qvr::test::DeathTestDir dir("qvr-forced-signal");
    const fs::path partial = dir / "partial";
    auto body = [&] {
        forced_exit::note_file(partial.string());
        qvr::test::write_file(partial, "cut short");
        struct sigaction sa {};
        sa.sa_handler = &end_from_handler;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::raise(SIGINT);
        std::_Exit(3);  // not reached
    };
    EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGINT), "");
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
