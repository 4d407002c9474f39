// FilterProcessor's construction, default passes, clean-up and the probe, including the
// paths without a display (run in a child process with DISPLAY removed).
#include "gpu_support.h"
#include "support/own_case.h"

#include "gpu/gl_utils.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>

using namespace qvr;

TEST(FilterProcessor, DefaultPassesAndLines) {
    QVR_REQUIRE_GL();
    // Capture starts before the inner block and is read after it, so the string also holds the
    // line printed when p is destroyed at the closing brace; the last check below needs that
    // second line.
    testing::internal::CaptureStdout();
    {
        FilterProcessor p(40, 30);
        ASSERT_EQ(p.pipeline->filters.size(), 2u);
        auto* g = dynamic_cast<GradientBackgroundFilter*>(p.pipeline->filters[0].get());
        auto* z = dynamic_cast<ZoomFilter*>(p.pipeline->filters[1].get());
        ASSERT_TRUE(g && z);
        EXPECT_EQ(g->sample_size, 16);
        EXPECT_DOUBLE_EQ(g->sample_region, 0.15);
        EXPECT_DOUBLE_EQ(g->corner_offset, 0.02);
        EXPECT_FALSE(g->cache_gradient);
        EXPECT_DOUBLE_EQ(g->smoothing_factor, 0.5);
        EXPECT_EQ(z->name, "Zoom");
        EXPECT_DOUBLE_EQ(z->zoom, 1.0);
        EXPECT_DOUBLE_EQ(z->edge_blend, 0.0);
        EXPECT_DOUBLE_EQ(z->edge_blend_bottom, 0.0125);
        EXPECT_DOUBLE_EQ(z->edge_crop, 0.0);
        FrameBuffer f{40, 30, 3, std::vector<std::uint8_t>(40 * 30 * 3, 128)};
        FrameBuffer out = p.process_frame(f);
        EXPECT_EQ(out.width, 40);
        EXPECT_EQ(out.height, 30);
        // The three-channel input comes back with four bytes per pixel, so index 3 and every
        // fourth byte after it is an alpha value, which must be opaque.
        for (size_t i = 3; i < out.data.size(); i += 4) ASSERT_EQ(out.data[i], 255);
        p.cleanup();
        EXPECT_EQ(p.pipeline, nullptr);
        EXPECT_EQ(p.window, nullptr);
        // Clean-up has left the pipeline null, so a later frame has to be refused with an
        // exception instead of being run.
        try {
            p.process_frame(f);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "FilterProcessor not initialized");
        }
    }
    std::string out = testing::internal::GetCapturedStdout();
    size_t a = out.find(" detected - compute shaders supported\n");
    size_t b = out.find("Added GradientBackgroundFilter to pipeline\n");
    size_t c = out.find("Added ZoomFilter to pipeline\n");
    size_t d = out.find("FilterProcessor initialized successfully (40x30)\n");
    size_t e = out.find("FilterProcessor cleanup complete\n");
    ASSERT_NE(a, std::string::npos) << out;
    // Searching backwards from a and landing on 0 shows that the version line opens the output,
    // with no other "OpenGL " in between.
    EXPECT_EQ(out.rfind("OpenGL ", a), 0u);
    // A missing marker gives npos, the largest size_t, so a gap before the last one breaks the
    // chain. If the last is missing, e + 1 wraps to 0 and the search below finds nothing either.
    EXPECT_TRUE(a < b && b < c && c < d && d < e) << out;
    // Explicit clean-up and destruction each print the line.
    EXPECT_NE(out.find("FilterProcessor cleanup complete", e + 1), std::string::npos);
}

TEST(FilterProcessor, ConfigFeedsDefaultZoomAndUniformsOverride) {
    QVR_REQUIRE_GL();
    testing::internal::CaptureStdout();
    // With the gradient flag false, the zoom pass is the sole filter and sits at index 0, which
    // the unchecked cast below relies on. The uniform replaces the default zoom of 1.0 during
    // construction, before any frame is processed.
    FilterProcessor p(16, 16, false, true, FilterUniforms{{"zoom", 1.1}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Added GradientBackgroundFilter"), std::string::npos);
    ASSERT_EQ(p.pipeline->filters.size(), 1u);
    EXPECT_DOUBLE_EQ(static_cast<ZoomFilter*>(p.pipeline->filters[0].get())->zoom, 1.1);
    testing::internal::CaptureStdout();
    p.cleanup();
    testing::internal::GetCapturedStdout();
}

TEST(FilterProcessor, ProbeAndBadSampleSize) {
    QVR_REQUIRE_GL();
    EXPECT_TRUE(filterUtils::is_opengl_available());
    EXPECT_TRUE(filterUtils::is_opengl_available());
    testing::internal::CaptureStdout();
    try {
        // A sample size of 1 makes construction itself throw. The destructor doesn't run for an
        // object whose constructor threw, so the clean-up line checked below has to come from the
        // failure path.
        FilterProcessor p(16, 16, true, false, FilterUniforms{{"gradient_sample_size", 1}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to initialize FilterProcessor: ", 0), 0u) << e.what();
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("FilterProcessor cleanup complete"), std::string::npos);
    // GLFW was released: the probe starts afresh.
    EXPECT_TRUE(filterUtils::is_opengl_available());
}

TEST(GlVersionCheck, NoCurrentContextWarnsAndFails) {
    testing::internal::CaptureStdout();
    // Needs no display, but no context may be current on this thread. The failure is reported as
    // unsupported with version 0.0 and a warning, not as an exception.
    auto [s, ma, mi] = GLUtils::check_compute_shader_support();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(s);
    EXPECT_EQ(ma, 0);
    EXPECT_EQ(mi, 0);
    EXPECT_EQ(out.rfind("Warning: Could not detect OpenGL version: ", 0), 0u) << out;
}

namespace {
struct TempDirLike {
    TempDirLike() {
        char tmpl[] = "/tmp/qvr-gpu-child-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
    }
    ~TempDirLike() { std::remove(path.c_str()); }
    std::string path;
};
}  // namespace

// Body of the child run: only active when the parent asks for it.
TEST(NoDisplayChild, Body) {
    // Only the variable's presence counts, not its value. In an ordinary run of the whole binary
    // this case skips itself.
    if (!std::getenv("QVR_GPU_NO_DISPLAY_CHILD")) GTEST_SKIP() << "helper for NoDisplay.ProbeAndProcessorFail";
    EXPECT_FALSE(filterUtils::is_opengl_available());
    EXPECT_FALSE(filterUtils::is_opengl_available());
    try {
        FilterProcessor p(32, 32);
        FAIL() << "made a processor without a display";
    } catch (const std::runtime_error& e) {
        // The parent finds this line in the child's output; the prefix separates the caught
        // message from other text.
        std::cout << "CHILD-ERROR: " << e.what() << std::endl;
    }
}

// The child's own skip line must not reach ctest as is: it would count the caller as
// skipped even when the caller failed.
TEST(OwnCase, AChildsSkipCannotMarkTheCallerSkipped) {
    // Here nullopt removes the variable, so the child skips even if the caller's own environment
    // has it set.
    const test::OwnCaseRun r = test::run_own_case("NoDisplayChild.Body", {{"QVR_GPU_NO_DISPLAY_CHILD", std::nullopt}});
    // Neither the output nor the marker itself may appear in a message here: either would
    // turn this test's own failure into a skip.
    const std::string skip_marker = std::string("[  SKIP") + "PED ]";
    EXPECT_EQ(r.returncode, 0);
    // Both searches are needed: this one shows that the child really skipped, the next that the
    // raw marker was replaced and not merely accompanied.
    EXPECT_NE(r.out.find("[  child skipped ] NoDisplayChild.Body"), std::string::npos);
    EXPECT_EQ(r.out.find(skip_marker), std::string::npos);
}

TEST(NoDisplay, ProbeAndProcessorFail) {
    // Child: this test binary again, without any display variable.
    const test::OwnCaseRun r = test::run_own_case(
        "NoDisplayChild.Body",
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QVR_GPU_NO_DISPLAY_CHILD", std::string("1")}});
    // The child's failed expectations, such as a probe that returns true, reach this test through
    // the exit code.
    EXPECT_EQ(r.returncode, 0) << r.out;
    EXPECT_NE(r.out.find("CHILD-ERROR: Failed to initialize FilterProcessor: Failed to initialize GLFW"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FilterProcessor cleanup complete"), std::string::npos);
}
