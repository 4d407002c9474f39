// The child-process class: pipes, environment, timed waits, signals across threads,
// start failures, and no zombies left behind.
#include <gtest/gtest.h>

#include "support/child_reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace qvr {
namespace {

using namespace std::chrono_literals;

// State letter of a pid in /proc ('Z' for a zombie), or "" when gone.
std::string proc_state(int pid) {
    // The command name in this file sits in parentheses and may hold spaces or a ')' itself, so
    // the search runs back to the last ')'. The state letter follows one space later: "12 (sleep)
    // S 1" gives "S". A pid that is gone leaves the line empty and so returns "".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    auto p = s.rfind(')');
    if (p == std::string::npos || p + 2 >= s.size()) return "";
    return std::string(1, s[p + 2]);
}

// By default the child reads from the null device and has both outputs piped, so a test names only
// the streams it needs to change.
std::shared_ptr<Process> sh(const std::string& script, Stdio in = Stdio::Null, Stdio out = Stdio::Pipe,
                            Stdio err = Stdio::Pipe) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", script};
    o.stdin_mode = in;
    o.stdout_mode = out;
    o.stderr_mode = err;
    return Process::spawn(o);
}

TEST(Process, PipesCarryBytesBothWaysAndLinesSplit) {
    // cat copies until end of input, so the echo to stderr runs only after close_stdin below.
    // Without that close, the read that expects the end of stdout would wait for ever.
    auto p = sh("cat; echo err-line >&2", Stdio::Pipe);
    // The payload has no final newline: "three" must still come back as a line at end of stream,
    // and only the read after it gives nullopt.
    const std::string payload = "one\ntwo\nthree";
    ASSERT_TRUE(p->write_stdin(payload.data(), payload.size()));
    p->close_stdin();
    EXPECT_EQ(p->read_stdout_line(), "one");
    // The exact read must go on right behind the line read, including bytes already buffered with
    // it. It keeps the newline that read_stdout_line strips, so the four bytes are "two\n".
    char buf[4];
    EXPECT_EQ(p->read_stdout_exact(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "two\n");
    EXPECT_EQ(p->read_stdout_line(), "three");
    EXPECT_EQ(p->read_stdout_line(), std::nullopt);
    EXPECT_EQ(p->read_stderr_line(), "err-line");
    EXPECT_EQ(p->wait(), 0);
    EXPECT_FALSE(p->write_stdin("x", 1));  // closed
}

TEST(Process, WritingToAChildThatClosedItsInputFailsWithoutSignal) {
    // The shell closes its standard input, which leaves the pipe with no reader. The 200 ms pause
    // outlasts both this and the 0.1 s sleep, so the write cannot come too early.
    auto p = sh("exec 0<&-; sleep 0.1", Stdio::Pipe);
    std::this_thread::sleep_for(200ms);
    // One MiB is well above the default Linux pipe capacity of 64 KiB, so the kernel could not
    // simply buffer it all. The failure must come back as false: an unhandled SIGPIPE would end
    // the whole test process.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(p->write_stdin(big.data(), big.size()));
    p->wait();
}

TEST(Process, EnvironmentChangesWorkingDirectoryAndMergedStderr) {
    test::TempDir dir;
    ProcessOptions o;
    // The form ${QVR_B-unset} without a colon substitutes only when the variable is missing. An
    // empty QVR_B would print nothing, so the expected "unset" proves a real removal.
    o.argv = {"/bin/sh", "-c", "echo \"$QVR_A|${QVR_B-unset}|$(pwd)\"; echo to-err >&2"};
    o.env_changes = {{"QVR_A", "alpha"}, {"QVR_B", std::nullopt}};
    o.cwd = dir.str();
    o.stderr_to_stdout = true;
    // The variable must exist in the test's own environment while the child starts, or the nullopt
    // entry would have nothing to remove.
    setenv("QVR_B", "present", 1);
    auto r = run_capture(o, 10.0);
    unsetenv("QVR_B");
    EXPECT_EQ(r.returncode, 0);
    // The shell reports the resolved directory, so the expected path is made canonical in case the
    // temporary directory lies behind a symbolic link.
    EXPECT_EQ(r.out, "alpha|unset|" + std::filesystem::canonical(dir.path()).string() + "\nto-err\n");

    ProcessOptions whole;
    whole.argv = {"/bin/sh", "-c", "echo \"${HOME-none}:$ONLY\""};
    // A full environment replaces the inherited one instead of adding to it: HOME is gone, so the
    // child prints "none".
    whole.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(run_capture(whole).out, "none:1\n");
}

TEST(Process, StartFailuresCarryErrnoAndPath) {
    ProcessOptions o;
    o.argv = {"/nonexistent/tool", "-x"};
    try {
        Process::spawn(o);
        FAIL() << "expected ProcessStartError";
    } catch (const ProcessStartError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/tool'");
    }
    test::TempDir dir;
    // The file exists but carries no execute permission, which separates EACCES here from the
    // ENOENT of a missing program.
    auto f = test::write_file(dir / "plain", "not a program");
    o.argv = {f.string()};
    try {
        Process::spawn(o);
        FAIL() << "expected ProcessStartError";
    } catch (const ProcessStartError& e) {
        EXPECT_EQ(e.error_number(), EACCES);
    }
    o.argv = {"/bin/true"};
    o.cwd = (dir / "missing").string();
    try {
        Process::spawn(o);
        FAIL() << "expected ProcessStartError";
    } catch (const ProcessStartError& e) {
        // A missing working directory gives the same errno as a missing program, so only the path
        // in the message tells them apart. It must name cwd, not /bin/true.
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + o.cwd + "'");
    }
    // A bare name is searched on PATH.
    ProcessOptions bare;
    bare.argv = {"true"};
    EXPECT_EQ(Process::spawn(bare)->wait(5.0), 0);
}

TEST(Process, ExitCodesAndSignalsAsStatus) {
    EXPECT_EQ(sh("exit 3")->wait(), 3);
    auto p = test::reap_at_test_end(sh("sleep 30"));
    EXPECT_EQ(p->poll(), std::nullopt);
    p->terminate();
    EXPECT_EQ(p->wait(5.0), -SIGTERM);
    // The kernel hands out an exit status once, so a poll after the wait must answer from the
    // stored value.
    EXPECT_EQ(p->poll(), -SIGTERM);
    // Signals after the reap are no-ops, never reaching a recycled pid.
    p->terminate();
    p->kill();
    EXPECT_EQ(p->poll(), -SIGTERM);
}

TEST(Process, TimedWaitThrowsAndLeavesTheChildRunning) {
    auto p = test::reap_at_test_end(sh("sleep 30"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(p->wait(0.2), TimeoutExpired);
    // The bound is 190 ms for a 200 ms wait, which leaves a little room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    EXPECT_TRUE(p->running());
    p->kill();
    EXPECT_EQ(p->wait(5.0), -SIGKILL);
}

TEST(Process, TerminateFromAnotherThreadWhileOneWaitsForEver) {
    // A shell runs a trap only between foreground commands. The short sleeps keep the delay before
    // "exit 7" to about 50 ms.
    auto p = test::reap_at_test_end(sh("trap 'exit 7' TERM; while :; do sleep 0.05; done"));
    // The trap must be installed before the signal is sent, or the default action would give
    // -SIGTERM instead of 7.
    std::this_thread::sleep_for(100ms);
    int status = 999;
    // The waiter writes status without a lock. Reading it is sound only after the join below.
    std::thread waiter([&] { status = p->wait(); });
    // This pause lets the other thread block inside wait first. If wait held a lock that terminate
    // needs, the test would hang here.
    std::this_thread::sleep_for(100ms);
    p->terminate();
    waiter.join();
    EXPECT_EQ(status, 7);
    EXPECT_EQ(proc_state(p->pid()), "");  // reaped: no zombie
}

TEST(Process, RunCaptureTimeOutKillsAndReapsTheChild) {
    ProcessOptions o;
    // exec turns the shell into the sleep under the same pid, so the kill hits the sleep itself
    // and no grandchild is left holding the pipe open.
    o.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
    try {
        run_capture(o, 0.3);
        FAIL() << "expected TimeoutExpired";
    } catch (const TimeoutExpired& e) {
        EXPECT_EQ(std::string(e.what()), "Command '['/bin/sh', '-c', 'echo started; exec sleep 30']' timed out after 0.3 seconds");
    }
    // No sleep process of ours is left: the child was killed and reaped.
    ProcessOptions check;
    // The pid is the test process's own, so only its direct children are searched. pgrep lists
    // zombies too, so empty output shows that the child was reaped as well as killed.
    check.argv = {"/bin/sh", "-c", "pgrep -P " + std::to_string(getpid()) + " -x sleep || true"};
    EXPECT_EQ(run_capture(check).out, "");
}

// A stop asked while a captured run goes on kills the child at once and reaps it.
TEST(Process, RunCaptureStopKillsAndReapsTheChild) {
    test::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    ProcessOptions o;
    // $$ stays valid after exec, so the file names the process that is killed. Writing to a
    // temporary name and renaming it means that the pid file is complete as soon as it exists.
    o.argv = {"/bin/sh", "-c", "echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file +
                                   "'; exec sleep 30"};
    StopSource stop;
    std::thread stopper([&] {
        // Once the child has written its pid (20 s at most).
        for (int i = 0; i < 2000 && !std::ifstream(pid_file); ++i) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = run_capture(o, 60.0, stop.get_token());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    // A stop comes back as an ordinary result with the kill status, whereas a time-out throws.
    EXPECT_EQ(r.returncode, -SIGKILL);
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc_state(pid), "");  // reaped: no zombie
}

TEST(Process, RunCaptureStoppedBeforeItStartsEndsAtOnce) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "exec sleep 30"};
    StopSource stop;
    stop.request_stop();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_capture(o, 60.0, stop.get_token()).returncode, -SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(Process, DroppedHandleOfARunningChildIsReapedLater) {
    int pid;
    {
        auto p = sh("exit 0", Stdio::Null, Stdio::Null, Stdio::Null);
        pid = p->pid();
        std::this_thread::sleep_for(100ms);  // ended, not yet reaped
    }
    // A later spawn reaps what the dropped handle left behind.
    sh("exit 0")->wait();
    // An ended child stays in /proc as "Z" until its parent collects it, so an empty state proves
    // that the reap took place.
    EXPECT_EQ(proc_state(pid), "");
}

TEST(Process, LargeOutputOnBothPipesDoesNotBlock) {
    ProcessOptions o;
    // Each stream carries far more than a default pipe holds, so the child can finish only if the
    // parent drains both while it waits.
    o.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"};
    auto r = run_capture(o, 20.0);
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

// The one graceful stop: a child that ignores SIGTERM is killed once the grace time is
// over and reaped; a polite one ends at the terminate, without waiting out the grace.
TEST(Process, GracefulStopKillsAChildThatIgnoresTerminateAfterTheGrace) {
    // The line is printed after the trap is set, so reading "ready" guarantees that SIGTERM is
    // already ignored. No guessed sleep is needed.
    auto stubborn = test::reap_at_test_end(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_EQ(stubborn->read_stdout_line(), std::optional<std::string>("ready"));
    auto t0 = std::chrono::steady_clock::now();
    const int status = stubborn->stop_gracefully(0.6);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(status, -SIGKILL);
    EXPECT_GE(spent, 0.55);
    EXPECT_LT(spent, 2.0);
    EXPECT_EQ(proc_state(stubborn->pid()), "");  // reaped: no zombie
    EXPECT_EQ(stubborn->stop_gracefully(0.6), -SIGKILL);  // a second stop signals nobody

    // No trap is set here, so SIGTERM ends the child whether it arrives before or after the exec.
    auto polite = test::reap_at_test_end(sh("echo ready; exec sleep 30"));
    ASSERT_EQ(polite->read_stdout_line(), std::optional<std::string>("ready"));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(polite->stop_gracefully(5.0), -SIGTERM);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(proc_state(polite->pid()), "");
}

// Linux sends the parent-death signal when the thread that started the child ends:
// such a child never outlives its starter, an ordinary one does.
TEST(Process, DieWithParentEndsTheChildWithItsStartingThread) {
    // The helper returns only after the starting thread has ended, while the handle lives on. What
    // happens to the child then depends on die_with_parent alone, not on a dropped handle.
    auto start_on_a_thread = [](bool die_with_parent) {
        std::shared_ptr<Process> p;
        std::thread starter([&] {
            ProcessOptions o;
            o.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"};
            o.stdin_mode = Stdio::Null;
            o.stdout_mode = Stdio::Pipe;
            o.die_with_parent = die_with_parent;
            p = Process::spawn(o);
            // Reading the line inside the thread makes sure that the child is running before its
            // starter ends.
            EXPECT_EQ(p->read_stdout_line(), std::optional<std::string>("ready"));
        });
        starter.join();
        return p;
    };
    auto bound = start_on_a_thread(true);
    EXPECT_EQ(bound->wait(10.0), -SIGKILL);

    auto free_child = start_on_a_thread(false);
    EXPECT_THROW(free_child->wait(0.3), TimeoutExpired);
    // The status -SIGTERM confirms that the child was alive until this stop. An earlier
    // parent-death kill would have left -SIGKILL.
    EXPECT_EQ(free_child->stop_gracefully(1.0), -SIGTERM);
}

}  // namespace
}  // namespace qvr
