// The filter path's frames, byte for byte: every frame the encoder receives equals what
// one FilterProcessor makes of the decoder's frame through its plain 4-channel call with
// every pixel drawn by the shaders, for each combination of the gradient and zoom
// switches, with and without letterbox bars, on a first and a second file.
#include "engine/gpu_encode.h"
#include "engine/task_parameters.h"
#include "gpu/filter_utils.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace qvr;
using namespace qvr::ffmpegUtils;
using json = nlohmann::ordered_json;

namespace {

bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// A clip whose corners change colour from frame to frame (the gradient's smoothing
// then matters), 30 frames at 25 per second, without sound.
std::string hue_clip(const qvr::test::TempDir& dir) {
    const std::string clip = (dir / "hue.mp4").string();
    qvr::test::run_tool({qvr::test::kSystemFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=160x90:rate=25,hue=H=2*PI*t:s=1.5", "-frames:v", "30", "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", clip});
    return clip;
}

json filter_settings(bool gradient, bool zoom) {
    return json{{"enabled", true},
                {"gradient_bg", {{"enabled", gradient}, {"sample_size", 8}, {"sample_region", 0.2},
                                 {"corner_offset", 0.03}, {"smoothing_factor", 0.4}, {"cache_gradient", false}}},
                {"zoom", {{"enabled", zoom}, {"zoom_level", 0.9}, {"edge_blend", 0.03},
                          {"edge_blend_bottom", 0.02}, {"edge_crop", 0.01}}}};
}

EncodingContext raw_ctx() {
    EncodingContext c;
    c.vfps = 25.0;
    c.vdur = 1.2;
    c.encoder = "rawvideo";  // the encoder keeps the rgb24 frames as they arrive
    return c;
}

// What the frames become through one processor's plain call, frame after frame.
std::vector<std::string> reference_frames(const FilterEncodePlan& plan, const std::string& decoded) {
    const int w = plan.target_w, h = plan.target_h;
    const size_t rgb = static_cast<size_t>(w) * h * 3;
    testing::internal::CaptureStdout();
    std::vector<std::string> out;
    {
        FilterProcessor p(w, h, false, false);
        if (plan.gradient) {
            const auto& g = *plan.gradient;
            p.pipeline->add_filter(std::make_unique<GradientBackgroundFilter>(
                g.sample_size, g.sample_region, g.corner_offset, g.cache_gradient, g.smoothing_factor));
        }
        const FilterUniforms& u = plan.uniforms;
        p.pipeline->add_filter(std::make_unique<ZoomFilter>(u.at("zoom"), u.at("edge_blend"),
                                                            u.at("edge_blend_bottom"), u.at("edge_crop")));
        // The reference draws every pixel through the shaders (no plain white short cut).
        for (auto& f : p.pipeline->filters) f->frame_rows = nullptr;
        for (size_t at = 0; at + rgb <= decoded.size(); at += rgb) {
            FrameBuffer f{w, h, 4, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4, 255)};
            for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
                for (int c = 0; c < 3; ++c) f.data[i * 4 + c] = static_cast<std::uint8_t>(decoded[at + i * 3 + c]);
            FrameBuffer r = p.process_frame(f, &u);
            std::string frame(rgb, '\0');
            for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
                for (int c = 0; c < 3; ++c) frame[i * 3 + c] = static_cast<char>(r.data[i * 4 + c]);
            out.push_back(std::move(frame));
        }
    }
    testing::internal::GetCapturedStdout();
    return out;
}

}  // namespace

TEST(GpuEncodeFrames, EveryFrameEqualsThePlainCallOfOneProcessor) {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run -a) - GPU path skipped";
    qvr::test::FfmpegDir dir;
    dir.link_real();
    qvr::test::FfmpegDirScope scope(dir.path());
    qvr::test::TempDir work;
    const std::string clip = hue_clip(work);
    struct Case {
        bool gradient, zoom;
        int w, h;
    };
    // 202 pixels make rows of 606 bytes: no multiple of 4. 96 x 160 puts the picture
    // between white bars of 53 rows.
    for (Case c : {Case{true, true, 202, 120}, Case{false, true, 202, 120}, Case{true, false, 96, 64},
                   Case{false, false, 96, 64}, Case{true, true, 96, 160}, Case{false, true, 96, 160}}) {
        SCOPED_TRACE("gradient " + std::to_string(c.gradient) + ", zoom " + std::to_string(c.zoom));
        json task = {{"file_path", clip},         {"output_x", c.w},           {"output_y", c.h},
                     {"video_codec", "libx264"}, {"audio_samplerate", 48000}, {"filters", filter_settings(c.gradient, c.zoom)}};
        TaskParameters params = TaskParameters::from_dict(task);
        FilterTaskView view = _filter_task_view(params);
        FilterEncodePlan plan = _plan_filter_encode(view, raw_ctx(), qvr::test::kSystemFfmpeg, "unused.nut");
        const std::vector<std::string> want = reference_frames(plan, qvr::test::run_tool(plan.input_cmd));
        ASSERT_EQ(want.size(), 30u);
        // A second file of the same size and settings starts afresh as well.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("file " + std::to_string(run + 1));
            const std::string out = (work / ("out" + std::to_string(run) + ".nut")).string();
            testing::internal::CaptureStdout();
            const int result = _encode_with_filters(params, raw_ctx(), out, nullptr, {}, {});
            const std::string printed = testing::internal::GetCapturedStdout();
            ASSERT_EQ(result, 0) << printed;
            const std::string got = qvr::test::run_tool({qvr::test::kSystemFfmpeg, "-v", "error", "-i", out, "-map", "0:v:0",
                                               "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
            const size_t frame = static_cast<size_t>(c.w) * c.h * 3;
            ASSERT_EQ(got.size(), want.size() * frame);
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(got.compare(i * frame, frame, want[i]) == 0) << "frame " << i;
        }
    }
}
