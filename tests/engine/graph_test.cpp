/*
 * Pins down the exact ffmpeg arguments the engine builds from a probed picture and a task, and how
 * it runs the child process. Each test that needs tools writes fake ones into an FfmpegDir and
 * keeps an FfmpegDirScope on it while the engine is called. Command lines are compared as argument
 * lists or through single option values, so a changed filter, link number or colour tag fails a
 * test. The later tests put one source description through both the standard filter graph and the
 * filter path's decode and encode commands, and check the colour decision they share. Small
 * helpers build the expected filter chains.
 */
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

// Splits on whitespace, so an expected command line can be written as one string and compared
// argument by argument. Runs of blanks collapse and an empty argument cannot be expressed, so this
// fits only commands in which no argument contains a space, as is the case for the graphs written
// here.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Leaves the picture description empty, which the engine treats as a BT.709 picture without any
// colour conversion. Pass nullopt for an unknown duration. The options are listed with preset
// ahead of pix_fmt, while the expected tails have them sorted by name, so the order given here
// does not show in the command line.
EncodingContext hevc_ctx(std::optional<double> vdur) {
    EncodingContext ctx;
    ctx.vdur = vdur;
    ctx.encoder = "libx265";
    ctx.encoder_opts = {{"crf", 20}, {"preset", "slow"}, {"pix_fmt", "yuv420p"}, {"tag:v", "hvc1"}};
    return ctx;
}

// One call of _standard_output with its context. A null json value means the setting is not given.
// Rows are filled by position, so a new field has to go into each row at the same place.
struct GraphCase {
    const char* name;
    bool audio;
    // Null means no turn, while 0 is a real value: the last row passes 0 and expects transpose=0
    // in its graph. A check for zero instead of null would lose that filter.
    json transpose;
    bool rotate180;
    json fps;
    // An exact stretch needs both values to be set and not zero. The rows with 1280 and null, and
    // with 1280 and 0, expect the same letterbox graph as a row without any scale.
    json scale_x, scale_y;
    long long out_w, out_h;
    // Sets the length of the silent track when the clip has no sound: 12.5 gives "-t 12.5" ahead
    // of the anullsrc input. Both nullopt and 0.0 count as unknown, which drops -t and adds
    // -shortest.
    std::optional<double> vdur;
    // An empty string must act like nullopt: the "empty decoder name" row expects no -hwaccel
    // argument, since an empty value after that option would break the command line.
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
// Continues from link s0 and ends at s2, so it fits only behind exactly one earlier filter, here
// the transpose. Chains that begin with the scale step need their own text, numbered from [0:v].
const char* kBox = "[s0]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease[s1];"
                   "[s1]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s2]";

// Covers the choices that change the shape of the graph: turn, half turn, forced rate, exact
// stretch or letterbox, real or silent sound, and hardware decoding. The whole argument list is
// compared, so the order of inputs, maps and options is tested too.
TEST(BuildGraph, CommandLinesOfTheVariants) {
    const std::string tail = kTail;
    const std::string box = kBox;
    // Row i belongs to entry i of `expected` below. Adding, removing or moving a row needs the
    // same change there, or a case is compared with the wrong command line.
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
    // Link numbers count up over video and sound together. In the forced rate case transpose makes
    // s0, scale s1, pad s2, fps s3 and setsar s4, so the sound gets s5. The silent track is a
    // second input, mapped as 1:a, and takes no link. The odd model size 1921x1081 must come out
    // as the same 1920x1080 fit as the even one, and the integer rate 30 must be printed as 30.0.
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
    // The loop indexes both tables with one counter, so this must stop the test when their lengths
    // differ: with a plain EXPECT the loop would go on and could read past the end of `cases`.
    ASSERT_EQ(std::size(cases), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        FfmpegDir dir;
        ProbeSpec probe;
        // The fake probe's answer decides between the two sound branches: with sound the graph
        // resamples [0:a], without it the command adds an anullsrc input.
        probe.audio = c.audio;
        write_fake_ffprobe(dir, probe);
        // Declared after `dir`, so it is destroyed first and the directory outlives its use. The
        // probe has to be written before the engine call further down, which asks whether the clip
        // has sound.
        FfmpegDirScope scope(dir.path());
        EncodingContext ctx = hevc_ctx(c.vdur);
        ctx.decode_hw = c.decode_hw;
        auto spec = _standard_output("clip.mov", c.transpose, c.rotate180, c.fps, c.scale_x, c.scale_y, c.out_w,
                                     c.out_h, 48000, ctx, "clip_QVR_encoded.mp4", c.extra);
        // Comparing lists rather than joined text also catches an argument that was split or glued
        // together wrongly, because each filter graph has to arrive as one element.
        EXPECT_EQ(spec.compile("ffmpeg"), words(expected[i]));
    }
}

// Text where a number is expected must raise instead of being dropped quietly or read as zero:
// "two" as the turn and "fast" as the rate. The fake probe is there so that the sound question can
// be answered and the bad value is what ends the call.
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

// Runs the same spec with a child that succeeds and one that fails. Progress, the process handed
// to the holder and the echoed error text must be the same in both; only the result code differs.
TEST(ExecuteEncoding, ResultCodesCallbacksAndHolder) {
    // Keeps a shared reference to the process, so the test can still poll it after the run has
    // returned.
    struct Holder : ProcessHolder {
        std::shared_ptr<Process> p;
        void set_process(std::shared_ptr<Process> proc) override { p = proc; }
    };
    // Exit code 3 stands for failure in general: the caller gets -1, not the child's own code.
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
        // Must exist before the run starts, since the child's error lines are echoed to the
        // console while it runs.
        StdoutCapture cap;
        // Both callbacks only append to local vectors, which are read after the call has returned.
        // The 2.0 at the end is the duration in seconds that percentages are worked out from; the
        // later call without callbacks passes nullopt in its place.
        int rc = _execute_encoding(spec, &holder, [&](int f) { frames.push_back(f); },
                                   [&](int p) { pcts.push_back(p); }, 2.0);
        EXPECT_EQ(rc, exit_code == 0 ? 0 : -1);
        EXPECT_EQ(frames, (std::vector<int>{15, 45, 60}));
        // The last report is 99 and not 100, even when the child succeeds, so a caller must take
        // completion from the return value and not from a percentage of 100.
        EXPECT_EQ(pcts, (std::vector<int>{25, 75, 99}));
        // Stops the test here if no process was handed over, because the next check dereferences
        // the pointer.
        ASSERT_NE(holder.p, nullptr);
        // An exit status must already be there when the run returns: the child has been waited for
        // and is not left running behind the caller.
        EXPECT_TRUE(holder.p->poll().has_value());
        EXPECT_TRUE(contains_line(cap.lines(), "[ffmpeg-stderr] some warning"));
        // No holder, no callbacks: still a complete run.
        EXPECT_EQ(_execute_encoding(spec, nullptr, {}, {}, std::nullopt), exit_code == 0 ? 0 : -1);
    }
}

}  // namespace

namespace {

// A child that writes on after "progress=end" must still be able to exit. If the reader stopped at
// that marker, the pipe would fill up, the child would block in its write, and waiting for it
// would hang or run into a time-out. So the output has to be drained until the pipe closes.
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
    // A result of 0 shows that the child came to its own normal end and was not killed for being
    // stuck. No percentage callback is given, which must be accepted alongside a frame callback.
    EXPECT_EQ(_execute_encoding(spec, nullptr, [&](int f) { frames.push_back(f); }, {}, 2.0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));  // no reader time-out
    // Only the report ahead of the marker counts: the 300000 zero bytes that follow must not be
    // taken for further progress.
    EXPECT_EQ(frames, (std::vector<int>{1}));
    EXPECT_EQ(cap.text().find("did not finish"), std::string::npos);
}

}  // namespace

#include "engine/gpu_encode.h"

namespace {

// The video chain of a filter_complex that starts at [0:v]: each filter on its own link.
std::string linked(const std::vector<std::string>& filters) {
    // Each filter reads the link of the one before it and writes its own. For the filters "a" and
    // "b" the result is "[0:v]a[s0];[s0]b[s1]", so a chain of n filters uses s0 to s(n-1) and the
    // next free link is s(n). An empty list gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < filters.size(); ++i)
        out += (i ? ";[s" + std::to_string(i - 1) + "]" : std::string("[0:v]")) + filters[i] + "[s" +
               std::to_string(i) + "]";
    return out;
}

// Finds the first argument equal to `name` and returns the one after it. If the option is absent
// or stands last, the text "(none)" comes back, so a comparison fails with a readable message
// instead of reading past the end.
std::string value_after(const std::vector<std::string>& args, const std::string& name) {
    const auto it = std::find(args.begin(), args.end(), name);
    return it == args.end() || it + 1 == args.end() ? std::string("(none)") : *(it + 1);
}

// A probed picture stream; a null in `extra` leaves that key out.
json stream(int w, int h, json extra = json::object()) {
    // The base picture is progressive, 8-bit and untagged, so whatever filter or tag a row expects
    // comes from its size or from what it adds in `extra`.
    json s = {{"codec_type", "video"}, {"width", w}, {"height", h}, {"pix_fmt", "yuv420p"},
              {"field_order", "progressive"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        // Erasing the key makes the picture look as if ffprobe had not reported it at all, which
        // differs from a reported value such as "unknown". The rows without a field order depend
        // on this.
        if (it.value().is_null()) s.erase(it.key());
        else s[it.key()] = it.value();
    }
    return s;
}

// The keys of `a` with those of `b` over them.
json merged(json a, const json& b) {
    // Works on a copy of `a`, so a shared base such as `pq` stays unchanged. Only top-level keys
    // are replaced: a side_data_list in `b` takes the place of the whole list in `a`.
    for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
    return a;
}

// The colours an HDR picture is tone-mapped from, and its peak as tonemap takes it.
struct ToneMap {
    // An empty transfer means no tone map. The default peak is 1000 cd/m2 over the 203 cd/m2 that
    // the chain names as npl: 1000 / 203 = 4.926. A 4000 cd/m2 picture gives 4000 / 203 = 19.704.
    // The values are text because they are compared as printed.
    std::string matrix, primaries, transfer, range = "limited", peak = "4.926";
};
// The tone map to SDR BT.709 after the fit: into 8-bit YUV (the standard path) or RGB (the
// filter path's decoder).
std::vector<std::string> tone_map(const ToneMap& t, bool rgb, const std::string& yuv = "yuv420p") {
    // Lets rows without a tone map share the code below: an empty list adds nothing to the chain,
    // so callers need no case of their own.
    if (t.transfer.empty()) return {};
    // The order matters. The picture is first brought to linear light in floating point, then its
    // primaries are converted, and only then are the highlights rolled off. The BT.709 transfer
    // goes on last, since tonemap works on linear values.
    std::vector<std::string> steps = {"zscale=min=" + t.matrix + ":npl=203:pin=" + t.primaries + ":rin=" + t.range +
                                          ":t=linear:tin=" + t.transfer,
                                      "format=gbrpf32le", "zscale=p=bt709",
                                      "tonemap=peak=" + t.peak + ":tonemap=mobius"};
    // RGB frames have no YUV matrix, so that branch sets only the transfer and ignores `yuv`. The
    // other branch must also name the matrix and range, and ends in the output's own pixel format,
    // for example yuv444p.
    if (rgb) steps.insert(steps.end(), {"zscale=t=bt709", "format=gbrp"});
    else steps.insert(steps.end(), {"zscale=m=bt709:r=limited:t=bt709", "format=" + yuv});
    return steps;
}

// Takes the left side by value and appends to it, so neither operand of the caller changes. A
// braced list cannot stand as an operand, so a caller has to write out the vector type for a
// literal.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One decision for both paths: what a source needs before scaling, the colour options of
// the scale step, the bars, and the output's tags.
TEST(SourcePicture, ColoursScanAndShapeOnBothPaths) {
    // Each row names one source picture and is run through both _standard_output and
    // _plan_filter_encode. The two must agree on the filters ahead of scaling, the tone map, the
    // bar colour and the output tags; only the colour options of the scale step and the encoder's
    // own matrix differ.
    const json tagged709 = {{"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "bt709"},
                            {"color_range", "tv"}};
    const json pq = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "smpte2084"},
                     {"color_range", "tv"}};
    const json hlg = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}};
    const json pal601 = {{"color_space", "bt470bg"}, {"color_primaries", "bt470bg"}, {"color_transfer", "gamma28"}};
    const std::string sdr_tags = "bt709 bt709 bt709 tv";
    const std::string to709 = ":in_color_matrix=bt601:out_color_matrix=bt709";
    const std::string rgb709 = ":in_color_matrix=bt709:in_range=limited";
    const std::string rgb601 = ":in_color_matrix=bt601:in_range=limited";
    const std::string rgb2020 = ":in_color_matrix=bt2020:in_range=limited";
    // With deint=interlaced the filter touches only frames flagged as interlaced, which suits a
    // stream that does not state its field order. The variant below it treats every frame, for
    // streams that do state one. send_frame gives one frame out per frame in, so the frame rate
    // stays as it is.
    const std::vector<std::string> by_frame = {"bwdif=deint=interlaced:mode=send_frame"};
    const std::vector<std::string> by_stream = {"bwdif=mode=send_frame"};
    // A tone-mapped or SDR picture gets full white bars. A kept HDR signal gets a lower code
    // value, because full code there means peak brightness: 0xBF is 191 of 255, about 75 percent,
    // for HLG, and 0x94 is 148 of 255, about 58 percent, for PQ.
    const std::string white = "0xFFFFFF", hlg_white = "0xBFBFBF", pq_white = "0x949494";
    // The fields from zscale on have defaults, so an SDR row can end at encoder_matrix. Rows are
    // filled by position: one that needs another bar colour must also write out zscale and
    // pix_fmt.
    struct Case {
        const char* name;
        json vinfo;
        std::vector<std::string> before;  // filters ahead of the scale step, both paths
        std::string to_yuv;               // colour options of the standard path's fit
        std::string to_rgb;               // colour options of the decoder's fit
        std::string tags;                 // colorspace, primaries, trc, range of the output
        std::string encoder_matrix;       // the filter path's RGB to YUV matrix
        bool zscale = false;              // the build lists zscale
        std::string pix_fmt = "yuv420p";  // the output's pixel format
        std::string bars = "0xFFFFFF";    // the pad colour
        ToneMap after_fit = {};           // the tone map between the fit and the bars
    };
    const ToneMap pq_tm{"bt2020nc", "bt2020", "smpte2084"};
    const ToneMap hlg_tm{"bt2020nc", "bt2020", "arib-std-b67"};
    // The same 4000 cd/m2 peak in the two forms ffprobe reports: a whole number for the content
    // light level here, and a fraction for the mastering display below, where 40000000/10000 =
    // 4000. Both must lead to a tonemap peak of 19.704.
    const json pq_4000_cll = {{"side_data_type", "Content light level metadata"}, {"max_content", 4000},
                              {"max_average", 400}};
    const json pq_4000_display = {{"side_data_type", "Mastering display metadata"},
                                  {"max_luminance", "40000000/10000"}, {"min_luminance", "50/10000"}};
    // The size rows fix where an untagged picture stops being read as BT.601: 720x576 and 640x360
    // still are, while 1280x576 and 720x577 are BT.709. The stored size decides, so 576x720 with a
    // rotation of -90 is HD although it is shown as 720x576. In tone-mapped rows both colour
    // option fields are empty, because zscale is told the source's matrix, range, primaries and
    // transfer itself.
    const Case cases[] = {
        {"untagged HD", stream(1920, 1080), {}, "", rgb709, sdr_tags, "bt709"},
        {"BT.709 HD", stream(1920, 1080, tagged709), {}, "", rgb709, sdr_tags, "bt709"},
        {"no size known", json::object(), {}, "", rgb709, sdr_tags, "bt709"},
        // SDR: the matrix is converted, the primaries and the transfer are carried.
        {"untagged PAL", stream(720, 576), {}, to709, rgb601, "bt709 bt470bg bt709 tv", "bt709"},
        {"BT.601-tagged PAL", stream(720, 576, pal601), {}, ":in_color_matrix=bt601:out_color_matrix=bt709", rgb601,
         "bt709 bt470bg gamma28 tv", "bt709"},
        {"BT.601-tagged PAL, zscale listed: no colour filter", stream(720, 576, pal601), {}, to709, rgb601,
         "bt709 bt470bg gamma28 tv", "bt709", true},
        {"untagged NTSC, 480 lines", stream(720, 480), {}, to709, rgb601, "bt709 smpte170m bt709 tv", "bt709"},
        {"untagged NTSC, 486 lines", stream(720, 486), {}, to709, rgb601, "bt709 smpte170m bt709 tv", "bt709"},
        {"odd-sized PAL", stream(719, 576), {}, to709, rgb601, "bt709 bt470bg bt709 tv", "bt709"},
        {"untagged small, BT.709 primaries", stream(640, 360), {}, to709, rgb601, sdr_tags, "bt709"},
        {"1280 wide is HD", stream(1280, 576), {}, "", rgb709, sdr_tags, "bt709"},
        {"577 lines is HD", stream(720, 577), {}, "", rgb709, sdr_tags, "bt709"},
        {"PAL stored, shown upright by its rotation, is SD",
         stream(720, 576, {{"side_data_list", {{{"rotation", -90}}}}}), {}, to709, rgb601, "bt709 bt470bg bt709 tv",
         "bt709"},
        {"stored 576x720, shown 720x576 by its rotation, is HD",
         stream(576, 720, {{"side_data_list", {{{"rotation", -90}}}}}), {}, "", rgb709, sdr_tags, "bt709"},
        {"BT.601 matrix on BT.709 primaries", stream(1920, 1080, {{"color_space", "smpte170m"}}), {}, to709, rgb601,
         sdr_tags, "bt709"},
        {"full-range HD", stream(1920, 1080, {{"color_range", "pc"}}), {}, ":in_range=full:out_range=limited",
         ":in_color_matrix=bt709:in_range=full", sdr_tags, "bt709"},
        {"full-range PAL", stream(720, 576, {{"color_range", "pc"}}), {},
         ":in_color_matrix=bt601:in_range=full:out_color_matrix=bt709:out_range=limited",
         ":in_color_matrix=bt601:in_range=full", "bt709 bt470bg bt709 tv", "bt709"},
        {"PAL in a full-range format, range untagged", stream(720, 576, {{"pix_fmt", "yuvj420p"}}), {},
         ":in_color_matrix=bt601:in_range=full:out_color_matrix=bt709:out_range=limited",
         ":in_color_matrix=bt601:in_range=full", "bt709 bt470bg bt709 tv", "bt709"},
        {"HD in a full-range format, BT.601 matrix", stream(1280, 720, {{"pix_fmt", "yuvj420p"}, {"color_space", "bt470bg"}}),
         {}, ":in_color_matrix=bt601:in_range=full:out_color_matrix=bt709:out_range=limited",
         ":in_color_matrix=bt601:in_range=full", sdr_tags, "bt709"},
        {"sRGB-tagged HD keeps its transfer",
         stream(1920, 1080, {{"color_space", "bt709"}, {"color_primaries", "bt709"}, {"color_transfer", "iec61966-2-1"}}),
         {}, "", rgb709, "bt709 bt709 iec61966-2-1 tv", "bt709"},
        {"a transfer ffmpeg does not name reads as BT.709", stream(1920, 1080, {{"color_transfer", "reserved"}}), {}, "",
         rgb709, sdr_tags, "bt709"},
        {"BT.2020 SDR: matrix converted, primaries and transfer carried",
         stream(3840, 2160, {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "bt2020-10"}}),
         {}, ":in_color_matrix=bt2020:out_color_matrix=bt709", rgb2020, "bt709 bt2020 bt2020-10 tv", "bt709", true},
        {"a bt2020 primaries tag on a BT.709 matrix is read",
         stream(1920, 1080, {{"color_space", "bt709"}, {"color_primaries", "bt2020"}, {"color_transfer", "bt709"}}),
         {}, "", rgb709, "bt709 bt2020 bt709 tv", "bt709"},
        {"a BT.2020 matrix implies BT.2020 primaries", stream(1920, 1080, {{"color_space", "bt2020nc"}}), {},
         ":in_color_matrix=bt2020:out_color_matrix=bt709", rgb2020, "bt709 bt2020 bt709 tv", "bt709"},
        // HDR into 8 bits: tone-mapped to SDR BT.709 after the fit, where zscale is listed.
        {"PQ, zscale listed", stream(3840, 2160, pq), {}, "", "", sdr_tags, "bt709", true, "yuv420p", white, pq_tm},
        {"PQ whose MaxCLL is 4000 cd/m2", stream(3840, 2160, merged(pq, {{"side_data_list", json::array({pq_4000_cll})}})), {}, "",
         "", sdr_tags, "bt709", true, "yuv420p", white, {"bt2020nc", "bt2020", "smpte2084", "limited", "19.704"}},
        {"PQ mastered on a 4000 cd/m2 display", stream(3840, 2160, merged(pq, {{"side_data_list", json::array({pq_4000_display})}})),
         {}, "", "", sdr_tags, "bt709", true, "yuv420p", white,
         {"bt2020nc", "bt2020", "smpte2084", "limited", "19.704"}},
        {"HLG, zscale listed", stream(1920, 1080, hlg), {}, "", "", sdr_tags, "bt709", true, "yuv420p", white, hlg_tm},
        {"HLG whose stream states a peak keeps its nominal one",
         stream(1920, 1080, merged(hlg, {{"side_data_list", json::array({pq_4000_cll})}})), {}, "", "", sdr_tags, "bt709", true,
         "yuv420p", white, hlg_tm},
        {"HLG into 8-bit 4:4:4", stream(1920, 1080, hlg), {}, "", "", sdr_tags, "bt709", true, "yuv444p", white,
         hlg_tm},
        {"PQ alone is HDR", stream(1920, 1080, {{"color_transfer", "smpte2084"}}), {}, "", "", sdr_tags, "bt709", true,
         "yuv420p", white, {"bt709", "bt709", "smpte2084"}},
        {"HLG alone is HDR", stream(1920, 1080, {{"color_transfer", "arib-std-b67"}}), {}, "", "", sdr_tags, "bt709",
         true, "yuv420p", white, {"bt709", "bt709", "arib-std-b67"}},
        {"HLG's own bt2020 primaries on a BT.709 matrix",
         stream(1920, 1080, {{"color_space", "bt709"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}}),
         {}, "", "", sdr_tags, "bt709", true, "yuv420p", white, {"bt709", "bt2020", "arib-std-b67"}},
        {"full-range HLG", stream(1920, 1080, {{"color_transfer", "arib-std-b67"}, {"color_range", "pc"}}), {}, "", "",
         sdr_tags, "bt709", true, "yuv420p", white, {"bt709", "bt709", "arib-std-b67", "full"}},
        {"interlaced HLG", stream(1920, 1080, {{"field_order", "tt"}, {"color_transfer", "arib-std-b67"}}), by_stream,
         "", "", sdr_tags, "bt709", true, "yuv420p", white, {"bt709", "bt709", "arib-std-b67"}},
        {"HLG on a matrix zscale does not take keeps its own",
         stream(1920, 1080, {{"color_space", "smpte240m"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}}),
         {}, "", ":in_color_matrix=smpte240m:in_range=limited", "smpte240m bt2020 arib-std-b67 tv", "smpte240m", true,
         "yuv420p", hlg_white},
        {"odd-sized HLG keeps its own", stream(1919, 1080, hlg), {}, "", rgb2020, "bt2020nc bt2020 arib-std-b67 tv",
         "bt2020", true, "yuv420p", hlg_white},
        // HDR kept: without zscale, or into 10 bits; bars at reference white.
        {"PQ, no zscale", stream(3840, 2160, pq), {}, "", rgb2020, "bt2020nc bt2020 smpte2084 tv", "bt2020", false,
         "yuv420p", pq_white},
        {"HLG, no zscale", stream(1920, 1080, hlg), {}, "", rgb2020, "bt2020nc bt2020 arib-std-b67 tv", "bt2020",
         false, "yuv420p", hlg_white},
        {"HLG alone, no zscale", stream(1920, 1080, {{"color_transfer", "arib-std-b67"}}), {}, "", rgb709,
         "bt709 bt709 arib-std-b67 tv", "bt709", false, "yuv420p", hlg_white},
        {"PQ into 10 bits", stream(3840, 2160, pq), {}, "", rgb2020, "bt2020nc bt2020 smpte2084 tv", "bt2020", true,
         "yuv420p10le", pq_white},
        {"HLG into 10 bits, 4:4:4", stream(1920, 1080, hlg), {}, "", rgb2020, "bt2020nc bt2020 arib-std-b67 tv",
         "bt2020", true, "yuv444p10le", hlg_white},
        {"SDR into 10 bits", stream(720, 576), {}, to709, rgb601, "bt709 bt470bg bt709 tv", "bt709", true,
         "yuv420p10le"},
        // Scan: by the stream's field order where it states one, else by each frame.
        {"interlaced HD, top first", stream(1920, 1080, {{"field_order", "tt"}}), by_stream, "", rgb709, sdr_tags,
         "bt709"},
        {"interlaced HD, bottom first", stream(1920, 1080, {{"field_order", "bb"}}), by_stream, "", rgb709, sdr_tags,
         "bt709"},
        {"interlaced PAL, stored top first shown bottom first", stream(720, 576, {{"field_order", "tb"}}), by_stream,
         to709, rgb601, "bt709 bt470bg bt709 tv", "bt709"},
        {"interlaced, bt", stream(1920, 1080, {{"field_order", "bt"}}), by_stream, "", rgb709, sdr_tags, "bt709"},
        {"progressive", stream(1920, 1080), {}, "", rgb709, sdr_tags, "bt709"},
        {"field order unknown", stream(1920, 1080, {{"field_order", "unknown"}}), by_frame, "", rgb709, sdr_tags,
         "bt709"},
        {"no field order", stream(1920, 1080, {{"field_order", nullptr}}), by_frame, "", rgb709, sdr_tags, "bt709"},
        {"DV: PAL, field order unknown", stream(720, 576, {{"field_order", "unknown"}}), by_frame, to709, rgb601,
         "bt709 bt470bg bt709 tv", "bt709"},
        {"full-range YUV, no field order", stream(1280, 720, {{"field_order", nullptr}, {"pix_fmt", "yuvj420p"}}),
         by_frame, ":in_range=full:out_range=limited", ":in_color_matrix=bt709:in_range=full", sdr_tags, "bt709"},
        {"RGB pictures have no fields", stream(1920, 1080, {{"field_order", nullptr}, {"pix_fmt", "rgb24"}}), {}, "",
         rgb709, sdr_tags, "bt709"},
    };
    // Common to both paths. The colour options are appended to this same scale step, so it must
    // end where further options can follow.
    const std::string fit = "scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_ratio=decrease";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pad = "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=" + c.bars;
        EncodingContext ctx = hevc_ctx(12.5);
        ctx.vinfo = c.vinfo;
        ctx.vfps = 25.0;
        // Stands for the answer of the build's filter listing, set by hand here. Together with the
        // pixel format on the next line it decides whether an HDR picture is tone-mapped: zscale
        // must be listed and the output must be 8-bit.
        ctx.zscale_listed = c.zscale;
        ctx.encoder_opts["pix_fmt"] = c.pix_fmt;

        // The standard path.
        std::vector<std::string> chain = c.before;
        chain.push_back(fit + c.to_yuv);
        // The tone map comes after the fit and before the pad, so the bars are drawn in the
        // finished output signal and their white does not go through the highlight roll-off.
        chain = chain + tone_map(c.after_fit, false, c.pix_fmt);
        chain.insert(chain.end(), {pad, "setsar=1"});
        // The number of video filters is also the next free link, which the sound takes. Fit, pad
        // and setsar use s0 to s2, so the sound is s3; interlaced HLG has one filter before the
        // fit and six for the tone map, ten in all, so the sound is s10.
        const std::string n = std::to_string(chain.size());
        FfmpegDir dir;
        write_fake_ffprobe(dir, ProbeSpec{});
        FfmpegDirScope scope(dir.path());
        const auto line = _standard_output("clip.mov", nullptr, false, nullptr, nullptr, nullptr, 1920, 1080, 48000, ctx,
                                           "clip_QVR_encoded.mp4", {})
                              .compile("ffmpeg");
        EXPECT_EQ(value_after(line, "-filter_complex"), linked(chain) + ";[0:a]aresample=48000[s" + n + "]");
        // The four tags are joined into one string to match the row's `tags`. An option that is
        // not on the command line appears as "(none)", so leaving out a tag fails just as a wrong
        // one does.
        EXPECT_EQ(value_after(line, "-colorspace") + " " + value_after(line, "-color_primaries") + " " +
                      value_after(line, "-color_trc") + " " + value_after(line, "-color_range"),
                  c.tags);

        // The filter path: the decoder's RGB frames, the encoder's YUV output.
        FilterTaskView task;
        // The same target size and the same context as for the standard path above, so any
        // difference between the two results comes from the path and not from the input.
        task.output_w = 1920;
        task.output_h = 1080;
        task.file_path = "clip.mov";
        task.audio_samplerate = 48000;
        const auto plan = _plan_filter_encode(task, ctx, "ffmpeg", "out.mp4");
        // The decoder uses a plain -vf list joined by commas, without link labels. It ends with
        // the pad and has no setsar, which the encoder's filter list adds instead.
        std::string decode_vf;
        for (const auto& f : c.before) decode_vf += f + ",";
        decode_vf += fit + c.to_rgb + ",";
        for (const auto& f : tone_map(c.after_fit, true)) decode_vf += f + ",";
        decode_vf += pad;
        EXPECT_EQ(value_after(plan.input_cmd, "-vf"), decode_vf);
        // The shaders' RGB frames must be turned back into YUV with the matrix the output is
        // tagged with: bt709 for SDR and tone-mapped pictures, bt2020 or the source's own where an
        // HDR signal is kept. A mismatch with the tags would shift the colours on playback.
        EXPECT_EQ(value_after(plan.output_cmd, "-vf"),
                  "scale=out_color_matrix=" + c.encoder_matrix + ":out_range=limited,setsar=1");
        EXPECT_EQ(value_after(plan.output_cmd, "-colorspace") + " " + value_after(plan.output_cmd, "-color_primaries") +
                      " " + value_after(plan.output_cmd, "-color_trc") + " " +
                      value_after(plan.output_cmd, "-color_range"),
                  c.tags);
    }
}

// The console says when an HDR picture goes into an 8-bit output without its tone map,
// and why; nothing is said of any other picture.
TEST(SourcePicture, AnHdrPictureLeftUntoneMappedIsSaidSo) {
    // An empty `notice` means that nothing may be said.
    struct Case {
        const char* name;
        json vinfo;
        bool zscale;
        std::string pix_fmt;
        std::string notice;
    };
    const json hlg = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}};
    // The first three rows are the three reasons an 8-bit output keeps its HDR signal, and each
    // notice names its own reason. The 10-bit row has no zscale either and must still stay silent,
    // as a 10-bit output is meant to keep HDR.
    const Case cases[] = {
        {"no zscale", stream(1920, 1080, hlg), false, "yuv420p",
         "[colour] HDR picture (arib-std-b67) not tone-mapped: this FFmpeg build has no zscale filter; the output "
         "keeps its HDR tags and needs an HDR player"},
        {"odd size", stream(1919, 1080, {{"color_transfer", "smpte2084"}}), true, "yuv420p",
         "[colour] HDR picture (smpte2084) not tone-mapped: its size is odd; the output keeps its HDR tags and needs "
         "an HDR player"},
        {"a matrix zscale does not take",
         stream(1920, 1080, {{"color_space", "smpte240m"}, {"color_transfer", "arib-std-b67"}}), true, "yuv420p",
         "[colour] HDR picture (arib-std-b67) not tone-mapped: zscale does not take its matrix smpte240m; the output "
         "keeps its HDR tags and needs an HDR player"},
        {"tone-mapped", stream(1920, 1080, hlg), true, "yuv420p", ""},
        {"into 10 bits", stream(1920, 1080, hlg), false, "yuv420p10le", ""},
        {"SDR", stream(720, 576), false, "yuv420p", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodingContext ctx = hevc_ctx(1.0);
        ctx.vinfo = c.vinfo;
        ctx.zscale_listed = c.zscale;
        ctx.encoder_opts["pix_fmt"] = c.pix_fmt;
        // The notice is taken straight from the source description, so this test needs no fake
        // tools: size, colour tags, listing flag and pixel format in the context settle the
        // answer.
        EXPECT_EQ(_colour_notice(_video_source(ctx)), c.notice);
    }
}

TEST(SourcePicture, TheOutputsBitDepthGoesByItsPixelFormatsName) {
    // Covers the different shapes of deep format names: a depth after the planar "p" as in
    // yuv420p10le, the packed-chroma name p010le, RGB as in gbrp16le, and both byte orders.
    for (const char* deep : {"yuv420p10le", "yuv444p10le", "yuv422p10be", "yuv420p12le", "p010le", "gbrp16le"})
        EXPECT_TRUE(_high_bit_depth_pix_fmt(deep)) << deep;
    // nv12 ends in 12 but is an 8-bit format, so trailing digits alone must not decide. The empty
    // name and the single "p" have nothing where a depth would stand and must count as 8-bit.
    for (const char* eight : {"yuv420p", "yuv444p", "yuvj420p", "nv12", "rgb24", "", "p"})
        EXPECT_FALSE(_high_bit_depth_pix_fmt(eight)) << eight;
}

// The context prepared for "/in/a.mov" (libx265 into yuv420p) by the fake tools of `dir`:
// ffprobe answers the picture `vinfo`, an AAC stream, and, unless null, `frames`, to every
// question; ffmpeg answers `listing`.
std::optional<EncodingContext> context_from_fakes(FfmpegDir& dir, const json& vinfo, const json& frames,
                                                  const std::string& listing) {
    // The caller must already hold an FfmpegDirScope on `dir`, or the context would be prepared
    // with other tools. The result can be empty, so callers assert on it before use.
    json doc = {{"streams", {vinfo, {{"index", 1}, {"codec_type", "audio"}, {"codec_name", "aac"}}}},
                {"format", {{"duration", "2.0"}}}};
    // With null the key is left out completely, which stands for a frame query that brought
    // nothing back.
    if (!frames.is_null()) doc["frames"] = frames;
    FakeTool probe;
    probe.stdout_text = doc.dump() + "\n";
    dir.fake_ffprobe(probe);
    FakeTool ff;
    ff.stdout_text = listing;
    dir.fake_ffmpeg(ff);
    return _prepare_encoding_context("/in/a.mov", "libx265", false, 20.0, "slow", "yuv420p", "hvc1", "");
}

// A prepared context asks the build's own filter listing whether zscale is there, for an
// HDR picture only; the graph follows the answer.
TEST(SourcePicture, APreparedContextAsksTheFilterListingForZscale) {
    // Both listings contain tonemap, and the second one has the plain scale filter, so neither
    // tonemap nor a name that merely ends like zscale may be taken for zscale itself.
    const std::string with = " TS. tonemap           V->V       Conversion to/from different dynamic ranges.\n"
                             " .SC zscale            V->V       Apply resizing, colorspace and bit depth conversion.\n";
    const std::string without = " TS. tonemap           V->V       Conversion to/from different dynamic ranges.\n"
                                " TSC scale             V->V       Scale the input video size and/or convert the image format.\n";
    // `asks` and `tone_maps` are separate because an HDR picture always leads to the question,
    // while the answer can still be no.
    struct Case {
        const char* name;
        json vinfo;
        std::string listing;
        bool asks;
        bool tone_maps;
    };
    const json hlg = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}};
    // The SDR row offers a listing that does contain zscale and still expects the flag to be
    // false: the flag records what was asked and found, not what the build could do.
    const Case cases[] = {
        {"HLG, zscale listed", stream(1920, 1080, hlg), "Filters:\n" + with, true, true},
        {"HLG, zscale not listed", stream(1920, 1080, hlg), "Filters:\n" + without, true, false},
        {"PQ alone, zscale listed", stream(1920, 1080, {{"color_transfer", "smpte2084"}}), "Filters:\n" + with, true,
         true},
        {"SDR: the listing is not read", stream(720, 576), "Filters:\n" + with, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FfmpegDir dir;
        FfmpegDirScope scope(dir.path());
        // Starts before the context is prepared and is read only after the command line is built,
        // so the notice is caught whichever of the two steps prints it.
        StdoutCapture console;
        const auto ctx = context_from_fakes(dir, c.vinfo, nullptr, c.listing);
        ASSERT_TRUE(ctx.has_value());
        bool asked = false;
        // Compares the whole argument list of each recorded ffmpeg call, so only the real filter
        // listing query counts as asking.
        for (const auto& call : dir.calls()) asked = asked || call == std::vector<std::string>{"-hide_banner", "-filters"};
        EXPECT_EQ(asked, c.asks);
        EXPECT_EQ(ctx->zscale_listed, c.tone_maps);
        const auto line = _standard_output("/in/a.mov", nullptr, false, nullptr, nullptr, nullptr, 1080, 1920, 48000,
                                           *ctx, "o.mp4", {})
                              .compile("ffmpeg");
        EXPECT_EQ(value_after(line, "-filter_complex").find("tonemap=mobius") != std::string::npos, c.tone_maps);
        const bool hdr_kept = c.asks && !c.tone_maps;
        // The fixed arib-std-b67 works because the only row that keeps its HDR signal is an HLG
        // one. A row with a kept PQ picture would need smpte2084 here.
        EXPECT_EQ(value_after(line, "-color_trc"), hdr_kept ? "arib-std-b67" : "bt709");
        EXPECT_EQ(console.text().find("not tone-mapped: this FFmpeg build has no zscale filter") != std::string::npos,
                  hdr_kept)
            << console.text();
    }
}

// A PQ picture rolls off towards the peak its stream states, else the one its first frame
// states (asked only where the picture can be tone-mapped), else 1000 cd/m2; HLG towards
// its nominal 1000 cd/m2 whatever it states.
TEST(SourcePicture, APqPictureRollsOffTowardsThePeakItStates) {
    // The two sources state different peaks on purpose, 4000 and 20000000/10000 = 2000 cd/m2, so
    // the resulting number shows which of them was used.
    const json pq = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "smpte2084"}};
    const json hlg = {{"color_space", "bt2020nc"}, {"color_primaries", "bt2020"}, {"color_transfer", "arib-std-b67"}};
    const json cll_4000 = {{"side_data_type", "Content light level metadata"}, {"max_content", 4000},
                           {"max_average", 400}};
    const json display_2000 = {{"side_data_type", "Mastering display metadata"},
                               {"max_luminance", "20000000/10000"}, {"min_luminance", "50/10000"}};
    // The mastering display comes first in the list and the content light level second, yet 4000
    // is expected: the light level wins by its kind and not by its position.
    const json frames_4000 = json::array({{{"side_data_list", json::array({display_2000, cll_4000})}}});
    struct Case {
        const char* name;
        json vinfo;
        json frames;  // what ffprobe -show_frames answers
        bool zscale;
        bool asks_frames;
        // In cd/m2, before the division by 203 that gives the tonemap filter's value: 1000 becomes
        // 4.926 and 2000 would become 9.852.
        double peak;
    };
    // The expected frame query is as important as the peak. It is left out when the stream states
    // a peak itself, when the picture cannot be tone-mapped, and for HLG. The HLG row offers 4000
    // in its frames and must still give 1000.
    const Case cases[] = {
        {"PQ, the first frame's MaxCLL", stream(1920, 1080, pq), frames_4000, true, true, 4000},
        {"PQ, the first frame's mastering display",
         stream(1920, 1080, pq), json::array({{{"side_data_list", json::array({display_2000})}}}), true, true, 2000},
        {"PQ, the stream's own mastering display first",
         stream(1920, 1080, merged(pq, {{"side_data_list", json::array({display_2000})}})), frames_4000, true, false,
         2000},
        {"PQ, nothing stated", stream(1920, 1080, pq), json::array({json::object()}), true, true, 1000},
        {"PQ, frames not read", stream(1920, 1080, pq), nullptr, true, true, 1000},
        {"PQ, not tone-mapped: no frame read", stream(1920, 1080, pq), frames_4000, false, false, 1000},
        {"HLG: nominal", stream(1920, 1080, hlg), frames_4000, true, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FfmpegDir dir;
        FfmpegDirScope scope(dir.path());
        StdoutCapture console;
        const auto ctx = context_from_fakes(
            dir, c.vinfo, c.frames, c.zscale ? "Filters:\n .SC zscale            V->V       Apply resizing.\n" : "Filters:\n");
        ASSERT_TRUE(ctx.has_value());
        bool asked = false;
        // The fake probe gives the same document to every question, so the frames are in its
        // answer even when they were not asked for. Only the recorded arguments show whether
        // -show_frames was used.
        for (const auto& call : dir.calls("ffprobe"))
            asked = asked || std::find(call.begin(), call.end(), "-show_frames") != call.end();
        EXPECT_EQ(asked, c.asks_frames);
        EXPECT_DOUBLE_EQ(_video_source(*ctx).peak_nits, c.peak);
    }
}

// A stretch to an exact size converts colours like the letterbox does and ends square.
TEST(SourcePicture, ExactScaleConvertsColoursAndEndsSquare) {
    // With both scale values set there are no bars, so the pad drops out and everything else has
    // to stay. The 640x360 picture is untagged SD, hence the BT.601 to BT.709 conversion in the
    // scale step. Deinterlacing comes before the quarter turn, because afterwards the fields would
    // lie in columns and no longer in lines.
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
    // A picture to be tone-mapped is turned, stretched in its own signal, tone-mapped, then
    // flipped.
    ctx.vinfo = stream(1280, 720, {{"color_transfer", "arib-std-b67"}});
    // Without this flag the HLG picture would keep its signal, and the six tone map steps expected
    // below would not be in the graph.
    ctx.zscale_listed = true;
    const auto hdr =
        _standard_output("clip.mov", 1, true, nullptr, 1920, 1080, 1920, 1080, 48000, ctx, "o.mp4", {}).compile("ffmpeg");
    // Two filters ahead, six for the tone map and three behind make eleven, s0 to s10, so the
    // sound gets s11. The new picture is progressive, so no bwdif appears, and it is HD, so the
    // tone map starts from the bt709 matrix.
    EXPECT_EQ(value_after(hdr, "-filter_complex"),
              linked(std::vector<std::string>{"transpose=1", "scale=1920:1080:flags=lanczos"} +
                     tone_map({"bt709", "bt709", "arib-std-b67"}, false) +
                     std::vector<std::string>{"vflip", "hflip", "setsar=1"}) +
                  ";[0:a]aresample=48000[s11]");
}

}  // namespace
