// The frame path's processor kept from run to run: the same lines per run, the same
// window, context and compiled passes for the same size and passes, a fresh start of
// the passes' state, a hand-over between threads, and a quiet release at the end of the
// process.
#include "gpu_support.h"
#include "support/own_case.h"

#include <GLFW/glfw3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <thread>

using namespace qvr;
using qvr::test::make_frame;

namespace {

FramePasses both_passes() {
    FramePasses p;
    p.gradient = FramePasses::Gradient{8, 0.2, 0.03, false, 0.5};
    p.zoom = {0.9, 0.02, 0.01, 0.0};
    return p;
}

// What one run prints, the lease's processor window and the first frame's result.
struct LeaseRun {
    std::string printed;
    GLFWwindow* window = nullptr;
    std::vector<Filter*> passes;
    FrameBuffer first;
};

LeaseRun one_run(int w, int h, const FramePasses& passes, const std::vector<FrameBuffer>& frames) {
    LeaseRun r;
    testing::internal::CaptureStdout();
    {
        FilterProcessorLease lease(w, h);
        lease.use_passes(passes);
        r.window = lease.processor().window;
        for (auto& f : lease.processor().pipeline->filters) r.passes.push_back(f.get());
        FilterUniforms u{{"zoom", passes.zoom.zoom}};
        FrameBuffer out;
        for (size_t i = 0; i < frames.size(); ++i) {
            lease.processor().submit_frame(frames[i], &u);
            lease.processor().collect_frame(out, 4);
            if (i == 0) r.first = out;
        }
        // A frame left in flight is not the next run's (nor its background colours).
        lease.processor().submit_frame(frames.back(), &u);
        lease.cleanup();
    }
    r.printed = testing::internal::GetCapturedStdout();
    return r;
}

std::vector<FrameBuffer> frames_of(int w, int h) {
    std::vector<FrameBuffer> v;
    for (int i = 0; i < 3; ++i)
        v.push_back(make_frame(w, h, 3, [&](int x, int y) {
            return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 5 + 60 * i),
                                               static_cast<std::uint8_t>(y * 7), static_cast<std::uint8_t>(90 * i)};
        }));
    return v;
}

}  // namespace

TEST(FilterProcessorLease, KeptForTheNextRunWithTheSameLines) {
    QVR_REQUIRE_GL();
    FilterProcessorLease::release_kept();
    const auto frames = frames_of(40, 30);
    LeaseRun a = one_run(40, 30, both_passes(), frames);
    EXPECT_TRUE(FilterProcessorLease::has_kept());
    // The lines of a processor made for the run; cleanup and destruction each print one.
    const std::string version = a.printed.substr(0, a.printed.find('\n') + 1);
    EXPECT_EQ(version.rfind("OpenGL ", 0), 0u) << a.printed;
    EXPECT_EQ(a.printed, version + "FilterProcessor initialized successfully (40x30)\n"
                                   "FilterProcessor cleanup complete\nFilterProcessor cleanup complete\n");
    // On another thread (this one's context released), the same window and passes; the
    // background's smoothing starts afresh: the first frame comes out as in the first run.
    LeaseRun b;
    std::thread([&] { b = one_run(40, 30, both_passes(), frames); }).join();
    EXPECT_EQ(b.printed, a.printed);
    EXPECT_EQ(b.window, a.window);
    EXPECT_EQ(b.passes, a.passes);
    EXPECT_EQ(b.first.data, a.first.data);
    // Other passes are made anew; another size gets another processor.
    FramePasses zoom_only = both_passes();
    zoom_only.gradient.reset();
    LeaseRun c = one_run(40, 30, zoom_only, frames);
    EXPECT_EQ(c.window, a.window);
    ASSERT_EQ(c.passes.size(), 1u);
    EXPECT_NE(dynamic_cast<ZoomFilter*>(c.passes[0]), nullptr);
    LeaseRun d = one_run(24, 20, zoom_only, frames_of(24, 20));
    EXPECT_EQ(d.printed.find("FilterProcessor initialized successfully (24x20)\n"), version.size()) << d.printed;
    FilterProcessorLease::release_kept();
    EXPECT_FALSE(FilterProcessorLease::has_kept());
}

TEST(FilterProcessorLease, ARunWhileTheKeptOneIsInUseGetsItsOwn) {
    QVR_REQUIRE_GL();
    std::string second_printed;
    testing::internal::CaptureStdout();
    {
        FilterProcessorLease first(16, 16);
        GLFWwindow* kept_window = first.processor().window;
        glfwMakeContextCurrent(nullptr);
        const std::string before = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        std::thread([&] {
            auto second_lease = std::make_unique<FilterProcessorLease>(16, 16);
            FilterProcessorLease& second = *second_lease;
            EXPECT_NE(second.processor().window, kept_window);
            second.use_passes(both_passes());
            FrameBuffer f{16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 100)};
            FrameBuffer out;
            second.processor().submit_frame(f, nullptr);
            second.processor().collect_frame(out, 3);
            EXPECT_EQ(out.data.size(), 16u * 16 * 3);
            second.cleanup();
            second_lease.reset();
        }).join();
        second_printed = testing::internal::GetCapturedStdout();
        // The same lines as the kept one's run: its own processor prints no more.
        EXPECT_EQ(second_printed, before + "FilterProcessor cleanup complete\nFilterProcessor cleanup complete\n");
        testing::internal::CaptureStdout();
        glfwMakeContextCurrent(kept_window);
        // The kept processor outlived the other run's clean-up.
        first.use_passes(both_passes());
        FrameBuffer f{16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 100)};
        FrameBuffer out;
        first.processor().submit_frame(f, nullptr);
        first.processor().collect_frame(out, 3);
        EXPECT_EQ(out.data.size(), 16u * 16 * 3);
    }
    testing::internal::GetCapturedStdout();
    FilterProcessorLease::release_kept();
}

// Body of the child run: one run, then the end of the process with the processor kept.
TEST(KeptAtExitChild, Body) {
    if (!std::getenv("QVR_GPU_KEPT_CHILD")) GTEST_SKIP() << "helper for FilterProcessorLease.ReleasedQuietlyAtExit";
    one_run(32, 16, both_passes(), frames_of(32, 16));
    std::cout << "CHILD-RUN-DONE" << std::endl;
    EXPECT_TRUE(FilterProcessorLease::has_kept());
}

TEST(FilterProcessorLease, ReleasedQuietlyAtExit) {
    QVR_REQUIRE_GL();
    const test::OwnCaseRun r = test::run_own_case("KeptAtExitChild.Body", {{"QVR_GPU_KEPT_CHILD", std::string("1")}});
    const std::string& out = r.out;
    EXPECT_EQ(r.returncode, 0) << out;
    const size_t done = out.find("CHILD-RUN-DONE\n");
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    // Nothing of the processor is printed after the run.
    EXPECT_EQ(out.find("FilterProcessor", done), std::string::npos) << out;
}
