// The runner's pure rules: the quarter-turn and scale plan, the flip values, the
// extension list and the forced frame rate.
#include <gtest/gtest.h>

#include <stdexcept>
#include <limits>

#include "runner/runner.h"

namespace {

using namespace qvr::runner;

// Each test passes literal values to one rule function and compares the returned values, so a
// failure points at the rule and not at a clip or an encoder. The plan and flip tests walk tables
// of rows, while the others spell out single calls. The tests share no state and need no order.
// The last one covers the command line parser, whose results are typed options with an empty
// optional for what was not given.
struct RotateRow {
    std::string orientation;
    long long out_w, out_h, in_w, in_h;
    bool disabled;
    bool rotate90;
    long long scale_x, scale_y;
};

// A scale of -2 tells FFmpeg to derive that side from the aspect ratio, rounded to an even number,
// so at most one side is fixed. The side is chosen from the picture as it stands after the turn:
// portrait with 640x360 into 1920x1080 becomes 360x640, which is taller than wide, so the height
// 1080 is fixed. When orientation and output shape do not match a rule, both sides stay -2.
TEST(RunnerPlan, QuarterTurnAndScaleTable) {
    const std::vector<RotateRow> rows = {
        {"landscape", 1920, 1080, 640, 360, false, false, 1920, -2},
        {"landscape", 1920, 1080, 360, 640, false, false, -2, 1080},
        {"landscape", 1920, 1080, 500, 500, false, false, -2, 1080},  // square input counts as not wider
        {"landscape", 1080, 1080, 640, 360, false, false, -2, -2},    // square output
        {"landscape", 1080, 1920, 640, 360, false, false, -2, -2},
        {"portrait", 1080, 1920, 360, 640, false, false, -2, 1920},
        {"portrait", 1080, 1920, 640, 360, false, true, -2, 1920},
        {"portrait", 1080, 1920, 500, 500, false, true, -2, 1920},  // square input: a quarter turn
        {"portrait", 1920, 1080, 640, 360, false, true, -2, 1080},
        {"portrait", 1920, 1080, 360, 640, false, true, 1920, -2},
        {"portrait", 1080, 1080, 360, 640, false, true, 1080, -2},  // square output: always a turn
        {"portrait", 1080, 1920, 640, 360, true, false, -2, 1920},  // rotation disabled keeps the scale
        {"portrait", 1920, 1080, 360, 640, true, false, 1920, -2},
        {"Portrait", 1080, 1920, 640, 360, false, false, -2, -2},  // compared exactly
        {"upright", 1920, 1080, 640, 360, false, false, -2, -2},
        {"", 1920, 1080, 640, 360, false, false, -2, -2},
    };
    for (const auto& r : rows) {
        const RotateScale got = _choose_rotate_and_scale(r.orientation, r.out_w, r.out_h, r.in_w, r.in_h, r.disabled);
        // The assertions are shared by all rows, so this text is what identifies the failing one.
        const std::string where = r.orientation + " out=" + std::to_string(r.out_w) + "x" + std::to_string(r.out_h) +
                                  " in=" + std::to_string(r.in_w) + "x" + std::to_string(r.in_h) +
                                  (r.disabled ? " disabled" : "");
        EXPECT_EQ(got.rotate90, r.rotate90) << where;
        EXPECT_EQ(got.scale_x, r.scale_x) << where;
        EXPECT_EQ(got.scale_y, r.scale_y) << where;
    }
}

TEST(RunnerPlan, FlipValuesTable) {
    // The flip is folded into the quarter turn when there is one: FFmpeg's transpose 1 turns
    // clockwise and 2 counterclockwise, which differ by 180 degrees. Only without a quarter turn
    // does it become a separate half turn, so the two are never both set.
    struct Row {
        bool rotate90, flip;
        std::optional<int> transpose;
        bool rotate180;
    };
    for (const Row& r : std::vector<Row>{{true, true, 1, false},
                                         {true, false, 2, false},
                                         {false, true, std::nullopt, true},
                                         {false, false, std::nullopt, false}}) {
        const TransposeFlags t = _transpose_from_flags(r.rotate90, r.flip);
        EXPECT_EQ(t.transpose, r.transpose) << r.rotate90 << r.flip;
        EXPECT_EQ(t.rotate180, r.rotate180) << r.rotate90 << r.flip;
    }
}

TEST(RunnerPlan, ExtensionList) {
    EXPECT_EQ(parse_exts(".mp4,.mov,.mkv,.avi,.m4v,.webm"),
              (std::vector<std::string>{".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"}));
    // Entries are trimmed and lowercased, but a missing dot is not added: "MP4" gives "mp4", not
    // ".mp4".
    EXPECT_EQ(parse_exts("MP4, .MOV"), (std::vector<std::string>{"mp4", ".mov"}));
    EXPECT_EQ(parse_exts(" .Mkv ,, ,avi "), (std::vector<std::string>{".mkv", "avi"}));
    // A list with nothing but separators or blanks comes back empty; it does not fall back to the
    // default extensions.
    EXPECT_TRUE(parse_exts(",").empty());
    EXPECT_TRUE(parse_exts("   ").empty());
    EXPECT_TRUE(parse_exts("").empty());
}

TEST(RunnerPlan, ForcedFrameRateIsTheWholeNumberPart) {
    EXPECT_EQ(forced_fps(std::nullopt), std::nullopt);
    EXPECT_EQ(forced_fps(0.0), std::nullopt);
    EXPECT_EQ(forced_fps(0.5), std::nullopt);  // truncated to 0: the source's rate
    EXPECT_EQ(forced_fps(-0.9), std::nullopt);
    EXPECT_EQ(forced_fps(29.97), 29);
    EXPECT_EQ(forced_fps(30.0), 30);
    // Truncation goes toward zero, so -5.5 gives -5 where rounding down would give -6. A negative
    // rate is passed on; only a result of 0 means no forced rate.
    EXPECT_EQ(forced_fps(-5.5), -5);
    // Infinity and NaN have no whole number part, and converting them to an integer is undefined
    // in C++, so they must be refused first.
    EXPECT_THROW(forced_fps(std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_THROW(forced_fps(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(RunnerArgsParse, DefaultsAndValues) {
    const ParseResult d = parse_args({}, "qvr_runner", 78);
    ASSERT_EQ(d.kind, ParseResult::Kind::Options);
    EXPECT_EQ(d.args.input, std::nullopt);
    EXPECT_EQ(d.args.output, std::nullopt);
    EXPECT_EQ(d.args.config, "config.json");
    EXPECT_EQ(d.args.model_name, "QVR-16inch-Portrait-Flipped");
    EXPECT_EQ(d.args.codec, "libx264");
    EXPECT_EQ(d.args.audio_samplerate, 48000);
    EXPECT_EQ(d.args.orientation, "portrait");
    EXPECT_EQ(d.args.fps, std::nullopt);
    EXPECT_EQ(d.args.width, std::nullopt);
    EXPECT_FALSE(d.args.disable_rotation);
    EXPECT_TRUE(d.args.flip180);
    EXPECT_EQ(d.args.max, 0);
    EXPECT_EQ(d.args.exts, ".mp4,.mov,.mkv,.avi,.m4v,.webm");
    EXPECT_FALSE(d.args.verbose);

    // The spellings matter here: "-1" and "-2.5" are taken as values and not as options, "-oout"
    // carries its value attached, "--wid" is a unique prefix of "--width", and the blanks around 9
    // are ignored.
    const ParseResult p = parse_args({"--max", "-1", "in", "-oout", "--wid=7", "--height", " 9 ", "--fps", "-2.5",
                                      "--model-name", "", "--orientation", "landscape", "--disable-rotation",
                                      "--verbose", "--exts", "MP4", "--codec", "a", "--codec", "b"},
                                     "qvr_runner", 78);
    ASSERT_EQ(p.kind, ParseResult::Kind::Options) << p.text;
    EXPECT_EQ(p.args.max, -1);
    EXPECT_EQ(p.args.input, "in");
    EXPECT_EQ(p.args.output, "out");
    EXPECT_EQ(p.args.width, 7);
    EXPECT_EQ(p.args.height, 9);
    EXPECT_EQ(p.args.fps, -2.5);
    // An empty name given explicitly stays empty and does not bring back the default model.
    EXPECT_EQ(p.args.model_name, "");
    EXPECT_EQ(p.args.orientation, "landscape");
    EXPECT_TRUE(p.args.disable_rotation);
    EXPECT_TRUE(p.args.verbose);
    EXPECT_EQ(p.args.exts, "MP4");
    EXPECT_EQ(p.args.codec, "b");  // the last one wins
}

}  // namespace
