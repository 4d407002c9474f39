#include "engine/ffmpeg_engine.h"
#include "engine_fakes.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

using namespace qvr;
using namespace qvr::ffmpegUtils;
using namespace qvr::test;
using json = nlohmann::ordered_json;

namespace {

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

EncodingContext hevc_ctx(std::optional<double> vdur) {
    EncodingContext ctx;
    ctx.vdur = vdur;
    ctx.encoder = "libx265";
    ctx.encoder_opts = {{"crf", 20}, {"preset", "slow"}, {"pix_fmt", "yuv420p"}, {"tag:v", "hvc1"}};
    return ctx;
}

struct GraphCase {
    const char* name;
    bool audio;
    json transpose;
    bool rotate180;
    json fps;
    json scale_x, scale_y;
    long long out_w, out_h;
    std::optional<double> vdur;
    std::optional<std::string> decode_hw;
    std::vector<std::string> extra;
    const char* expected;
};

const char* kTail = " -acodec aac -crf 20 -pix_fmt yuv420p -preset slow -tag:v hvc1 -vcodec libx265 "
                    "clip_QVR_encoded.mp4 -progress pipe:1 -nostats -loglevel error";
// Without a known duration the silent track runs on and the output ends with its video.
const char* kTailShortest = " -acodec aac -crf 20 -pix_fmt yuv420p -preset slow -shortest -tag:v hvc1 -vcodec libx265 "
                            "clip_QVR_encoded.mp4 -progress pipe:1 -nostats -loglevel error";
const char* kBox = "[s0]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s1];"
                   "[s1]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s2]";

TEST(BuildGraph, CommandLinesOfTheVariants) {
    const std::string tail = kTail;
    const std::string box = kBox;
    const GraphCase cases[] = {
        {"portrait for landscape with audio", true, 2, false, nullptr, nullptr, nullptr, 1920, 1080, 12.5, std::nullopt, {},
         nullptr},
        {"no audio, probed duration", false, 2, false, nullptr, nullptr, nullptr, 1920, 1080, 12.5, std::nullopt, {},
         nullptr},
        {"forced rate", true, 2, false, 30, nullptr, nullptr, 1920, 1080, 12.5, std::nullopt, {}, nullptr},
        {"half turn", true, nullptr, true, nullptr, nullptr, nullptr, 1920, 1080, 12.5, std::nullopt, {}, nullptr},
        {"exact scale", true, nullptr, false, nullptr, 1920, 1080, 1920, 1080, 12.5, std::nullopt, {}, nullptr},
        {"odd model size", true, nullptr, false, nullptr, nullptr, nullptr, 1921, 1081, 12.5, std::nullopt, {}, nullptr},
        {"one scale value only", true, nullptr, false, nullptr, 1280, nullptr, 1920, 1080, 12.5, std::nullopt, {}, nullptr},
        {"zero scale value", true, nullptr, false, nullptr, 1280, 0, 1920, 1080, 12.5, std::nullopt, {}, nullptr},
        {"no audio, no duration", false, nullptr, false, nullptr, nullptr, nullptr, 1920, 1080, std::nullopt,
         std::nullopt, {}, nullptr},
        {"no audio, zero duration", false, nullptr, false, nullptr, nullptr, nullptr, 1920, 1080, 0.0, std::nullopt, {},
         nullptr},
        {"empty decoder name", true, nullptr, false, nullptr, nullptr, nullptr, 1920, 1080, 12.5, std::string(), {},
         nullptr},
        {"hardware decoder and extra globals", true, 0, false, 29.97, nullptr, nullptr, 1920, 1080, 12.5,
         std::string("cuda"), {"-threads", "2"}, nullptr},
    };
    const std::vector<std::string> expected = {
        "ffmpeg -i clip.mov -filter_complex [0:v]transpose=2[s0];" + box + ";[0:a]aresample=48000[s3] -map [s2] -map [s3]" + tail + " -y",
        "ffmpeg -i clip.mov -f lavfi -t 12.5 -i anullsrc=r=48000:cl=stereo -filter_complex [0:v]transpose=2[s0];" + box +
            " -map [s2] -map 1:a" + tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]transpose=2[s0];" + box +
            ";[s2]fps=fps=30.0[s3];[0:a]aresample=48000[s4] -map [s3] -map [s4]" + tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[s1]vflip[s2];[s2]hflip[s3];[0:a]aresample=48000[s4] -map [s3] -map [s4]" +
            tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos[s0];[0:a]aresample=48000[s1] -map [s0] -map [s1]" +
            tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[0:a]aresample=48000[s2] -map [s1] -map [s2]" +
            tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[0:a]aresample=48000[s2] -map [s1] -map [s2]" +
            tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[0:a]aresample=48000[s2] -map [s1] -map [s2]" +
            tail + " -y",
        "ffmpeg -i clip.mov -f lavfi -i anullsrc=r=48000:cl=stereo -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1] -map [s1] -map 1:a" +
            std::string(kTailShortest) + " -y",
        "ffmpeg -i clip.mov -f lavfi -i anullsrc=r=48000:cl=stereo -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1] -map [s1] -map 1:a" +
            std::string(kTailShortest) + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[0:a]aresample=48000[s2] -map [s1] -map [s2]" +
            tail + " -y",
        // The extra global arguments come before the first input.
        "ffmpeg -threads 2 -hwaccel cuda -i clip.mov -filter_complex [0:v]transpose=0[s0];" + box +
            ";[s2]fps=fps=29.97[s3];[0:a]aresample=48000[s4] -map [s3] -map [s4]" + tail + " -y",
    };
    ASSERT_EQ(std::size(cases), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        FfmpegDir dir;
        ProbeSpec probe;
        probe.audio = c.audio;
        write_fake_ffprobe(dir, probe);
        FfmpegDirScope scope(dir.path());
        EncodingContext ctx = hevc_ctx(c.vdur);
        ctx.decode_hw = c.decode_hw;
        auto spec = _standard_output("clip.mov", c.transpose, c.rotate180, c.fps, c.scale_x, c.scale_y, c.out_w,
                                     c.out_h, 48000, ctx, "clip_QVR_encoded.mp4", c.extra);
        EXPECT_EQ(spec.compile("ffmpeg"), words(expected[i]));
    }
}

TEST(BuildGraph, UnconvertibleValuesRaise) {
    FfmpegDir dir;
    write_fake_ffprobe(dir, ProbeSpec{});
    FfmpegDirScope scope(dir.path());
    EXPECT_THROW(_build_graph("clip.mov", "two", false, nullptr, nullptr, nullptr, 1920, 1080, 48000, 1.0, std::nullopt),
                 std::invalid_argument);
    EXPECT_THROW(_build_graph("clip.mov", nullptr, false, "fast", nullptr, nullptr, 1920, 1080, 48000, 1.0, std::nullopt),
                 std::invalid_argument);
}

}  // namespace

namespace {

TEST(ExecuteEncoding, ResultCodesCallbacksAndHolder) {
    struct Holder : ProcessHolder {
        std::shared_ptr<Process> p;
        void set_process(std::shared_ptr<Process> proc) override { p = proc; }
    };
    for (int exit_code : {0, 3}) {
        SCOPED_TRACE(exit_code);
        FfmpegDir dir;
        write_fake_ffprobe(dir, ProbeSpec{});
        FakeTool ff;
        ff.stdout_text = progress_text();
        ff.stderr_text = "some warning\n";
        ff.exit_code = exit_code;
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        auto spec = _standard_output("clip.mov", nullptr, false, nullptr, nullptr, nullptr, 64, 36, 48000, hevc_ctx(2.0),
                                     "out.mp4", {});
        std::vector<int> frames, pcts;
        Holder holder;
        StdoutCapture cap;
        int rc = _execute_encoding(spec, &holder, [&](int f) { frames.push_back(f); },
                                   [&](int p) { pcts.push_back(p); }, 2.0);
        EXPECT_EQ(rc, exit_code == 0 ? 0 : -1);
        EXPECT_EQ(frames, (std::vector<int>{15, 45, 60}));
        EXPECT_EQ(pcts, (std::vector<int>{25, 75, 99}));
        ASSERT_NE(holder.p, nullptr);
        EXPECT_TRUE(holder.p->poll().has_value());
        EXPECT_TRUE(contains_line(cap.lines(), "[ffmpeg-stderr] some warning"));
        // No holder, no callbacks: still a complete run.
        EXPECT_EQ(_execute_encoding(spec, nullptr, {}, {}, std::nullopt), exit_code == 0 ? 0 : -1);
    }
}

}  // namespace

namespace {

TEST(ExecuteEncoding, OutputAfterTheEndMarkerCannotStallTheChild) {
    FfmpegDir dir;
    write_fake_ffprobe(dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = "frame=1\nprogress=end\n";
    ff.extra_sh = "head -c 300000 /dev/zero";  // far more than a pipe holds
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());
    auto spec = _standard_output("clip.mov", nullptr, false, nullptr, nullptr, nullptr, 64, 36, 48000, hevc_ctx(2.0),
                                 "out.mp4", {});
    std::vector<int> frames;
    StdoutCapture cap;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_execute_encoding(spec, nullptr, [&](int f) { frames.push_back(f); }, {}, 2.0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // no reader time-out
    EXPECT_EQ(frames, (std::vector<int>{1}));
    EXPECT_EQ(cap.text().find("did not finish"), std::string::npos);
}

}  // namespace
