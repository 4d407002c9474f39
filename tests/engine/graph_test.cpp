#include "engine/ffmpeg_engine.h"
#include "engine_fakes.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Every output is BT.709 and says so.
const char* kTail = " -acodec aac -color_primaries bt709 -color_range tv -color_trc bt709 -colorspace bt709 -crf 20 -pix_fmt yuv420p -preset slow -tag:v hvc1 -vcodec libx265 "
                    "clip_QVR_encoded.mp4 -progress pipe:1 -nostats -loglevel error";
// Without a known duration the silent track runs on and the output ends with its video.
const char* kTailShortest = " -acodec aac -color_primaries bt709 -color_range tv -color_trc bt709 -colorspace bt709 -crf 20 -pix_fmt yuv420p -preset slow -shortest -tag:v hvc1 -vcodec libx265 "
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
    // Every video chain ends with square pixels declared.
    const std::string fit = "[0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
                            "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[s1]setsar=1[s2]";
    const std::vector<std::string> expected = {
        "ffmpeg -i clip.mov -filter_complex [0:v]transpose=2[s0];" + box +
            ";[s2]setsar=1[s3];[0:a]aresample=48000[s4] -map [s3] -map [s4]" + tail + " -y",
        "ffmpeg -i clip.mov -f lavfi -t 12.5 -i anullsrc=r=48000:cl=stereo -filter_complex [0:v]transpose=2[s0];" + box +
            ";[s2]setsar=1[s3] -map [s3] -map 1:a" + tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]transpose=2[s0];" + box +
            ";[s2]fps=fps=30.0[s3];[s3]setsar=1[s4];[0:a]aresample=48000[s5] -map [s4] -map [s5]" + tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s0];"
        "[s0]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s1];[s1]vflip[s2];[s2]hflip[s3];[s3]setsar=1[s4];"
        "[0:a]aresample=48000[s5] -map [s4] -map [s5]" +
            tail + " -y",
        "ffmpeg -i clip.mov -filter_complex [0:v]scale=1920:1080:flags=lanczos[s0];[s0]setsar=1[s1];[0:a]aresample=48000[s2] "
        "-map [s1] -map [s2]" +
            tail + " -y",
        "ffmpeg -i clip.mov -filter_complex " + fit + ";[0:a]aresample=48000[s3] -map [s2] -map [s3]" + tail + " -y",
        "ffmpeg -i clip.mov -filter_complex " + fit + ";[0:a]aresample=48000[s3] -map [s2] -map [s3]" + tail + " -y",
        "ffmpeg -i clip.mov -filter_complex " + fit + ";[0:a]aresample=48000[s3] -map [s2] -map [s3]" + tail + " -y",
        "ffmpeg -i clip.mov -f lavfi -i anullsrc=r=48000:cl=stereo -filter_complex " + fit + " -map [s2] -map 1:a" +
            std::string(kTailShortest) + " -y",
        "ffmpeg -i clip.mov -f lavfi -i anullsrc=r=48000:cl=stereo -filter_complex " + fit + " -map [s2] -map 1:a" +
            std::string(kTailShortest) + " -y",
        "ffmpeg -i clip.mov -filter_complex " + fit + ";[0:a]aresample=48000[s3] -map [s2] -map [s3]" + tail + " -y",
        // The extra global arguments come before the first input.
        "ffmpeg -threads 2 -hwaccel cuda -i clip.mov -filter_complex [0:v]transpose=0[s0];" + box +
            ";[s2]fps=fps=29.97[s3];[s3]setsar=1[s4];[0:a]aresample=48000[s5] -map [s4] -map [s5]" + tail + " -y",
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

#include "engine/gpu_encode.h"

namespace {

// The video chain of a filter_complex that starts at [0:v]: each filter on its own link.
std::string linked(const std::vector<std::string>& filters) {
    std::string out;
    for (std::size_t i = 0; i < filters.size(); ++i)
        out += (i ? ";[s" + std::to_string(i - 1) + "]" : std::string("[0:v]")) + filters[i] + "[s" +
               std::to_string(i) + "]";
    return out;
}

std::string value_after(const std::vector<std::string>& args, const std::string& name) {
    const auto it = std::find(args.begin(), args.end(), name);
    return it == args.end() || it + 1 == args.end() ? std::string("(none)") : *(it + 1);
}

json stream(int w, int h, json extra = json::object()) {
    json s = {{"codec_type", "video"}, {"width", w}, {"height", h}, {"pix_fmt", "yuv420p"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
}

// One decision for both paths: what a source needs before scaling, the colour options of
// the scale step, and the output's tags.
TEST(SourcePicture, ColoursScanAndShapeOnBothPaths) {
    const std::string cs601_625 = "colorspace=iprimaries=bt470bg:irange=tv:ispace=smpte170m:itrc=gamma22:"
                                  "primaries=bt709:range=tv:space=bt709:trc=gamma22";
    const json tagged709 = {{"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"},
                            {"color_range", "tv"}};
    const json pq = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "smpte2084"},
                     {"color_range", "tv"}};
    const std::string sdr_tags = "bt709 bt709 bt709 tv";
    struct Case {
        const char* name;
        json vinfo;
        std::vector<std::string> before;  // filters ahead of the scale step, both paths
        std::string to_yuv;               // colour options of the standard path's fit
        std::string to_rgb;               // colour options of the decoder's fit
        std::string tags;                 // colorspace, primaries, trc, range of the output
        std::string encoder_matrix;       // the filter path's RGB to YUV matrix
        bool zscale = false;              // the build lists zscale
    };
    const std::string zs = "zscale=m=709:min=";
    const Case cases[] = {
        {"untagged HD", stream(1920, 1080), {}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"BT.709 HD", stream(1920, 1080, tagged709), {}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags,
         "bt709"},
        {"no size known", json::object(), {}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"untagged PAL", stream(720, 576), {cs601_625}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags,
         "bt709"},
        {"BT.601-tagged PAL",
         stream(720, 576, {{"color_space", "bt470bg"}, {"color_primaries", "bt470bg"}, {"color_transfer", "gamma28"}}),
         {"colorspace=iprimaries=bt470bg:irange=tv:ispace=bt470bg:itrc=gamma22:primaries=bt709:range=tv:space=bt709:"
          "trc=gamma22"},
         "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"untagged NTSC",
         stream(720, 480),
         {"colorspace=iprimaries=smpte170m:irange=tv:ispace=smpte170m:itrc=gamma22:primaries=bt709:range=tv:"
          "space=bt709:trc=gamma22"},
         "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"odd-sized PAL keeps its primaries", stream(719, 576), {}, ":in_color_matrix=bt601:out_color_matrix=bt709",
         ":in_color_matrix=bt601:in_range=limited", sdr_tags, "bt709"},
        {"untagged small, BT.709 primaries", stream(640, 360), {}, ":in_color_matrix=bt601:out_color_matrix=bt709",
         ":in_color_matrix=bt601:in_range=limited", sdr_tags, "bt709"},
        {"1280 wide is HD", stream(1280, 576), {}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"577 lines is HD", stream(720, 577), {}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"PAL turned upright by its rotation is HD",
         stream(720, 576, {{"side_data_list", {{{"rotation", -90}}}}}), {}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"BT.601 matrix on BT.709 primaries", stream(1920, 1080, {{"color_space", "smpte170m"}}), {},
         ":in_color_matrix=bt601:out_color_matrix=bt709", ":in_color_matrix=bt601:in_range=limited", sdr_tags,
         "bt709"},
        {"full-range HD", stream(1920, 1080, {{"color_range", "pc"}}), {}, ":in_range=full:out_range=limited",
         ":in_color_matrix=bt709:in_range=full", sdr_tags, "bt709"},
        {"full-range PAL", stream(720, 576, {{"color_range", "pc"}}),
         {"colorspace=iprimaries=bt470bg:irange=pc:ispace=smpte170m:itrc=gamma22:primaries=bt709:range=tv:"
          "space=bt709:trc=gamma22"},
         "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"PAL in a full-range format, range untagged", stream(720, 576, {{"pix_fmt", "yuvj420p"}}),
         {"colorspace=iprimaries=bt470bg:irange=pc:ispace=smpte170m:itrc=gamma22:primaries=bt709:range=tv:"
          "space=bt709:trc=gamma22"},
         "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"HD in a full-range format, BT.601 matrix", stream(1280, 720, {{"pix_fmt", "yuvj420p"}, {"color_space", "bt470bg"}}),
         {}, ":in_color_matrix=bt601:in_range=full:out_color_matrix=bt709:out_range=limited",
         ":in_color_matrix=bt601:in_range=full", sdr_tags, "bt709"},
        {"HDR PQ keeps its own", stream(3840, 2160, pq), {}, "", ":in_color_matrix=bt2020:in_range=limited",
         "bt2020nc bt2020 smpte2084 tv", "bt2020"},
        {"HLG keeps its own",
         stream(1920, 1080, {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}}),
         {}, "", ":in_color_matrix=bt2020:in_range=limited", "bt2020nc bt2020 arib-std-b67 tv", "bt2020"},
        {"interlaced HD, top first", stream(1920, 1080, {{"field_order", "tt"}}), {"bwdif=mode=send_frame"}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"interlaced HD, bottom first", stream(1920, 1080, {{"field_order", "bb"}}), {"bwdif=mode=send_frame"}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"interlaced PAL, stored top first shown bottom first", stream(720, 576, {{"field_order", "tb"}}),
         {"bwdif=mode=send_frame", cs601_625}, "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"interlaced, bt", stream(1920, 1080, {{"field_order", "bt"}}), {"bwdif=mode=send_frame"}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"progressive", stream(1920, 1080, {{"field_order", "progressive"}}), {}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        {"field order unknown", stream(1920, 1080, {{"field_order", "unknown"}}), {}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709"},
        // Where the build has zscale, it maps the gamut as players do.
        {"BT.601-tagged PAL, zscale listed",
         stream(720, 576, {{"color_space", "bt470bg"}, {"color_primaries", "bt470bg"}, {"color_transfer", "gamma28"}}),
         {zs + "bt470bg:p=709:pin=bt470bg:r=limited:rin=limited:t=709:tin=709"}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709", true},
        {"untagged NTSC, zscale listed", stream(720, 480),
         {zs + "smpte170m:p=709:pin=smpte170m:r=limited:rin=limited:t=709:tin=709"}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709", true},
        {"interlaced PAL, zscale listed", stream(720, 576, {{"field_order", "tt"}}),
         {"bwdif=mode=send_frame", zs + "smpte170m:p=709:pin=bt470bg:r=limited:rin=limited:t=709:tin=709"}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709", true},
        {"full-range PAL, zscale listed: the colour filter", stream(720, 576, {{"color_range", "pc"}}),
         {"colorspace=iprimaries=bt470bg:irange=pc:ispace=smpte170m:itrc=gamma22:primaries=bt709:range=tv:"
          "space=bt709:trc=gamma22"},
         "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709", true},
        {"SMPTE 240M matrix, zscale listed: the colour filter", stream(720, 576, {{"color_space", "smpte240m"}}),
         {"colorspace=iprimaries=bt470bg:irange=tv:ispace=smpte240m:itrc=gamma22:primaries=bt709:range=tv:"
          "space=bt709:trc=gamma22"},
         "", ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709", true},
        {"BT.709 HD, zscale listed: nothing to map", stream(1920, 1080, tagged709), {}, "",
         ":in_color_matrix=bt709:in_range=limited", sdr_tags, "bt709", true},
    };
    const std::string fit = "scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease";
    const std::string pad = "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodingContext ctx = hevc_ctx(12.5);
        ctx.vinfo = c.vinfo;
        ctx.vfps = 25.0;
        ctx.zscale_listed = c.zscale;

        // The standard path.
        std::vector<std::string> chain = c.before;
        chain.insert(chain.end(), {fit + c.to_yuv, pad, "setsar=1"});
        const std::string n = std::to_string(chain.size());
        FfmpegDir dir;
        write_fake_ffprobe(dir, ProbeSpec{});
        FfmpegDirScope scope(dir.path());
        const auto line = _standard_output("clip.mov", nullptr, false, nullptr, nullptr, nullptr, 1920, 1080, 48000, ctx,
                                           "clip_QVR_encoded.mp4", {})
                              .compile("ffmpeg");
        EXPECT_EQ(value_after(line, "-filter_complex"), linked(chain) + ";[0:a]aresample=48000[s" + n + "]");
        EXPECT_EQ(value_after(line, "-colorspace") + " " + value_after(line, "-color_primaries") + " " +
                      value_after(line, "-color_trc") + " " + value_after(line, "-color_range"),
                  c.tags);

        // The filter path: the decoder's RGB frames, the encoder's YUV output.
        FilterTaskView task;
        task.output_w = 1920;
        task.output_h = 1080;
        task.file_path = "clip.mov";
        task.audio_samplerate = 48000;
        const auto plan = _plan_filter_encode(task, ctx, "ffmpeg", "out.mp4");
        std::string decode_vf;
        for (const auto& f : c.before) decode_vf += f + ",";
        decode_vf += fit + c.to_rgb + "," + pad;
        EXPECT_EQ(value_after(plan.input_cmd, "-vf"), decode_vf);
        EXPECT_EQ(value_after(plan.output_cmd, "-vf"),
                  "scale=out_color_matrix=" + c.encoder_matrix + ":out_range=limited,setsar=1");
        EXPECT_EQ(value_after(plan.output_cmd, "-colorspace") + " " + value_after(plan.output_cmd, "-color_primaries") +
                      " " + value_after(plan.output_cmd, "-color_trc") + " " +
                      value_after(plan.output_cmd, "-color_range"),
                  c.tags);
    }
}

// A stretch to an exact size converts colours like the letterbox does and ends square.
TEST(SourcePicture, ExactScaleConvertsColoursAndEndsSquare) {
    EncodingContext ctx = hevc_ctx(12.5);
    ctx.vinfo = stream(640, 360, {{"field_order", "tt"}});
    FfmpegDir dir;
    write_fake_ffprobe(dir, ProbeSpec{});
    FfmpegDirScope scope(dir.path());
    const auto line = _standard_output("clip.mov", 1, false, nullptr, 1920, 1080, 1920, 1080, 48000, ctx, "o.mp4", {})
                          .compile("ffmpeg");
    EXPECT_EQ(value_after(line, "-filter_complex"),
              linked({"bwdif=mode=send_frame", "transpose=1",
                      "scale=1920:1080:flags=lanczos:in_color_matrix=bt601:out_color_matrix=bt709", "setsar=1"}) +
                  ";[0:a]aresample=48000[s4]");
}

}  // namespace
