/*
 * Checks how an encoder, its options and a decoding method are chosen, using fake ffmpeg and
 * ffprobe scripts in place of the real tools. Each case writes its scripts into a fresh directory,
 * makes that directory the one in use through a scope object, and then calls the engine. The
 * results are compared together with the calls the fake recorded, which shows whether ffmpeg was
 * asked for its lists at all. The scope has to be alive during the engine call, as it is what
 * leads the engine to the fakes.
 */
#include "engine/ffmpeg_engine.h"
#include "engine_fakes.h"

#include <gtest/gtest.h>

using namespace qvr;
using namespace qvr::ffmpegUtils;
using namespace qvr::test;
using json = nlohmann::ordered_json;

namespace {

// Compares whole arguments in every recorded call, so a flag that is merely part of a longer
// argument does not count.
bool ran_with(const FfmpegDir& dir, const std::string& flag) {
    for (const auto& c : dir.calls("ffmpeg"))
        if (std::find(c.begin(), c.end(), flag) != c.end()) return true;
    return false;
}

// One row of the table. The last two fields have defaults, so rows where hardware opens and no
// fallback line is expected can leave them out.
struct ChoiceCase {
    const char* codec;
    bool want_hw;
    const char* override_name;
    std::vector<std::string> listed;  // video encoders the fake lists
    const char* encoder;
    const char* preset;  // expected "preset" option, or nullptr when the encoder takes none
    bool listing_runs;
    bool hw_opens = true;  // whether the fake's hardware trial succeeds
    const char* fallback_for = nullptr;  // the requested codec named in the fallback line, if any
};

// The rows show that the codec name is trimmed and lower-cased, that an empty one means libx264,
// and that the list is only asked for when hardware is wanted for a codec with a hardware variant.
// A named override is trimmed and taken without a look at the list, even when the list lacks it,
// and it keeps the "fast" preset where the automatic choice of the same encoder gets "slow".
TEST(ChooseEncoder, Table) {
    const ChoiceCase cases[] = {
        {"libkvazaar", false, "", {"libkvazaar", "hevc_nvenc"}, "libkvazaar", nullptr, false},
        {"libx265", true, "", {"libx265", "hevc_nvenc"}, "hevc_nvenc", "slow", true},
        {"libx264", true, "", {"libx264", "libx265"}, "libx264", "fast", true, true, "libx264"},
        {" LibX265 ", false, "", {"libx265"}, "libx265", "fast", false},
        {"", false, "", {}, "libx264", "fast", false},
        {"libx265", true, " hevc_nvenc  ", {"libx265"}, "hevc_nvenc", "fast", false},
        // Listed, but the build cannot open it on this machine: the software choice.
        {"libx265", true, "", {"libx265", "hevc_nvenc"}, "libx265", "fast", true, false, "libx265"},
        {"libx264", true, "", {"libx264", "h264_nvenc"}, "libx264", "fast", true, false, "libx264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " hw=" + (c.want_hw ? "1" : "0") + " override=" + c.override_name);
        // A directory for each row, so that ran_with() does not see calls made for an earlier one.
        FfmpegDir dir;
        FakeTool ff;
        ff.encoders = encoders_listing(c.listed, {"aac"});
        ff.exit_code = c.hw_opens ? 0 : 1;
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        auto [enc, opts] = _choose_encoder(c.codec, c.want_hw, c.override_name, 20.0, "fast", "yuv420p", "hvc1");
        EXPECT_EQ(enc, c.encoder);
        // An absent preset is compared as JSON null, so nullptr in the table demands that the
        // encoder got no preset.
        EXPECT_EQ(opts.contains("preset") ? opts["preset"] : json(), c.preset ? json(c.preset) : json());
        EXPECT_EQ(ran_with(dir, "-encoders"), c.listing_runs);
        // Collected in full rather than searched for, so that rows without a fallback also prove
        // that no such line was printed.
        std::vector<std::string> fallbacks;
        for (const auto& l : cap.lines())
            if (l.rfind("[hw-encode] ", 0) == 0) fallbacks.push_back(l);
        EXPECT_EQ(fallbacks, c.fallback_for ? std::vector<std::string>{std::string("[hw-encode] no hardware encoder found for ") +
                                                                       c.fallback_for + ", falling back to software"}
                                            : std::vector<std::string>{});
    }
}

// A half is rounded to the even neighbour: 18.5 gives 18 and 19.5 gives 20. Comparing the dumped
// text also fixes the order of the options and shows that the "hvc1" passed in is not added for
// this codec.
TEST(ChooseEncoder, OtherCodecsGetThreeOptions) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    auto [enc, opts] = _choose_encoder("libsvtav1", true, "", 18.5, "slow", "yuv420p", "hvc1");
    EXPECT_EQ(enc, "libsvtav1");
    EXPECT_EQ(opts.dump(), R"({"crf":18,"preset":"slow","pix_fmt":"yuv420p"})");
    EXPECT_EQ(_choose_encoder("libsvtav1", false, "", 19.5, "slow", "yuv420p", "").second["crf"], 20);
}

// The codec decides about the tag, not the argument: libx265 gets "hvc1" even when an empty tag is
// passed, and libx264 gets none even when "hvc1" is passed.
TEST(ChooseEncoder, HevcTaggedH264NotTagged) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    auto [e1, o1] = _choose_encoder("libx265", false, "", 20.0, "slow", "yuv420p", "");
    EXPECT_EQ(o1.value("tag:v", ""), "hvc1");
    auto [e2, o2] = _choose_encoder("libx264", false, "", 20.0, "slow", "yuv420p", "hvc1");
    EXPECT_FALSE(o2.contains("tag:v"));
}

struct RateCase {
    const char* r;
    const char* avg;
    std::optional<double> vfps;
};

// An empty r_frame_rate is replaced by the average one, but a malformed "1/2/3" is not: it leaves
// the rate unknown although the average is a good "25/1".
TEST(PrepareEncodingContext, SourceRateDecoderAndMissingVideo) {
    const RateCase rates[] = {
        {"30000/1001", "30/1", 30000.0 / 1001.0},
        {"25", "25/1", 25.0},
        {"0/0", "0/0", std::nullopt},
        {"", "25/1", 25.0},
        {"1/2/3", "25/1", std::nullopt},
    };
    for (const auto& c : rates) {
        SCOPED_TRACE(c.r);
        FfmpegDir dir;
        ProbeSpec p;
        p.r_frame_rate = c.r;
        p.avg_frame_rate = c.avg;
        write_fake_ffprobe(dir, p);
        FakeTool ff;
        ff.hwaccels = hwaccels_listing({"videotoolbox", "cuda"});
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        auto ctx = _prepare_encoding_context("/in/a.mp4", "libx264", false, 18.0, "slow", "yuv420p", "", "");
        ASSERT_TRUE(ctx.has_value());
        EXPECT_EQ(ctx->vfps, c.vfps);
        EXPECT_EQ(ctx->vdur, 2.0);
        EXPECT_EQ(ctx->encoder, "libx264");
        EXPECT_FALSE(ctx->decode_hw.has_value());
        EXPECT_TRUE(ctx->decode_globals.empty());
        // With no hardware wanted, ffmpeg must not even be asked for its decoding methods.
        EXPECT_FALSE(ran_with(dir, "-hwaccels"));
    }
    {
        FfmpegDir dir;
        write_fake_ffprobe(dir, ProbeSpec{});
        FakeTool ff;
        ff.hwaccels = hwaccels_listing({"videotoolbox", "cuda"});
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        auto ctx = _prepare_encoding_context("/in/a.mp4", "libx264", true, 18.0, "slow", "yuv420p", "", " hevc_nvenc");
        ASSERT_TRUE(ctx.has_value());
        EXPECT_EQ(ctx->encoder, "hevc_nvenc");
        // The decoding method follows the encoder: the nvenc override leads to cuda although
        // videotoolbox comes first in the list.
        EXPECT_EQ(ctx->decode_hw, "cuda");
        json j = ctx->to_json();
        // The keys are compared as a list, so their order is checked as well as their names.
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"vinfo", "vdur", "vfps", "encoder", "encoder_opts", "decode_hw",
                                                  "decode_globals"}));
    }
    {
        FfmpegDir dir;
        ProbeSpec p;
        p.video = false;
        write_fake_ffprobe(dir, p);
        FfmpegDirScope scope(dir.path());
        EXPECT_FALSE(_prepare_encoding_context("/in/a.m4a", "libx264", true, 18.0, "slow", "yuv420p", "", "").has_value());
    }
}

}  // namespace

namespace {

// A decoding method the build lists but cannot set up here is not chosen.
TEST(SelectDecodeHwaccel, ListedMethodThatCannotOpenIsPassedOver) {
    FfmpegDir dir;
    FakeTool ff;
    ff.hwaccels = hwaccels_listing({"vdpau", "cuda", "qsv"});
    ff.exit_code = 1;
    // Every call of this fake fails except the one that sets up qsv, so the two methods listed
    // before it have to be tried and passed over.
    ff.extra_sh = "case \"$*\" in *'-init_hw_device qsv'*) exit 0;; esac";
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    EXPECT_EQ(_select_decode_hwaccel().first, std::optional<std::string>("qsv"));
    // Without the exception no method opens. The earlier answer, qsv, must not be given again
    // after ffmpeg has changed.
    ff.extra_sh.clear();
    dir.fake_ffmpeg(ff);
    EXPECT_EQ(_select_decode_hwaccel().first, std::nullopt);
}

}  // namespace
