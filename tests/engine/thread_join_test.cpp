/*
 * Checks joining a group of named threads under a timeout, with captured standard output as the
 * evidence: silence when nothing hangs, one warning for each thread that does not end in time. The
 * waits run one after another, and a thread that outlasts its wait is left running and can be
 * joined later. The hanging threads poll an atomic flag owned by the test, so such a test must set
 * it and join them before it returns.
 */
#include "engine/thread_join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qvr;
using namespace std::chrono;

namespace {

TEST(SafeJoinThreads, FinishedEmptyAndQuickThreadsAreSilent) {
    auto quick = NamedThread::start_new("quick", [] { std::this_thread::sleep_for(milliseconds(50)); });
    auto done = NamedThread::start_new("done", [] {});
    done->join();
    auto never_started = std::make_shared<NamedThread>("idle", [] {});
    testing::internal::CaptureStdout();
    auto t0 = steady_clock::now();
    ffmpegUtils::_safe_join_threads({nullptr, done, quick, never_started}, 5.0);
    ffmpegUtils::_safe_join_threads({}, 5.0);
    auto spent = steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(quick->is_alive());
    EXPECT_LT(spent, seconds(2));
}

TEST(SafeJoinThreads, HangingReadersCostOneTimeoutEachAndAreLeftRunning) {
    std::atomic<bool> release{false};
    auto body = [&release] {
        while (!release) std::this_thread::sleep_for(milliseconds(5));
    };
    auto a = NamedThread::start_new("stderr-drain", body);
    auto b = NamedThread::start_new("progress-monitor", body);
    testing::internal::CaptureStdout();
    auto t0 = steady_clock::now();
    ffmpegUtils::_safe_join_threads({a, b}, 0.2);
    auto spent = duration<double>(steady_clock::now() - t0).count();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Warning: Thread stderr-drain did not finish within 0.2s timeout\n"
              "Warning: Thread progress-monitor did not finish within 0.2s timeout\n");
    // Two waits of 0.2 s in turn make 0.4 s, and 0.38 leaves room for timer error. One timeout
    // shared by both threads would end at about 0.2 s and fail here.
    EXPECT_GE(spent, 0.38);
    EXPECT_LT(spent, 2.0);
    EXPECT_TRUE(a->is_alive());
    // Still usable: two waits at once, then again after the end.
    release = true;
    std::thread other([&] { EXPECT_TRUE(a->join(5.0)); });
    EXPECT_TRUE(a->join(5.0));
    other.join();
    EXPECT_TRUE(a->join(0.0));
    EXPECT_TRUE(b->join(5.0));
}

TEST(SafeJoinThreads, TimeoutTextIsARealNumber) {
    std::atomic<bool> release{false};
    auto t = NamedThread::start_new("stderr-drain", [&release] {
        while (!release) std::this_thread::sleep_for(milliseconds(5));
    });
    testing::internal::CaptureStdout();
    // A whole number of seconds must still print with its decimal, as 0.0s and not 0s.
    ffmpegUtils::_safe_join_threads({t}, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: Thread stderr-drain did not finish within 0.0s timeout\n");
    release = true;
    t->join();
}

}  // namespace
