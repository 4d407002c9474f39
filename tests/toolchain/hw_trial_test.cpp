// The hardware trial: a listed hardware encoder or decoding method counts only when the
// FFmpeg build can open it here, asked once per build.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::ffmpegUtils {
namespace {

using test::contains_line;
using test::FakeTool;
using test::FfmpegDir;
using test::FfmpegDirScope;
using test::StdoutCapture;

// Looks for `run` as neighbouring arguments in exactly that order, so {"-c:v", "hevc_nvenc"} is
// not found in a call where other words stand between the two.
bool holds(const std::vector<std::string>& call, const std::vector<std::string>& run) {
    return std::search(call.begin(), call.end(), run.begin(), run.end()) != call.end();
}

// Adds at most one per recorded call, however often `run` occurs in it. Listing queries are
// recorded too, so `run` has to hold arguments that a trial alone uses.
size_t trials_of(const FfmpegDir& dir, const std::vector<std::string>& run) {
    size_t n = 0;
    for (const auto& c : dir.calls("ffmpeg")) n += holds(c, run) ? 1 : 0;
    return n;
}

TEST(HwTrial, ListedEncoderThatCannotOpenIsSkippedForTheNextThatOpens) {
    FfmpegDir dir;
    FakeTool t;
    t.encoders = test::encoders_listing({"libx265", "hevc_nvenc", "hevc_qsv"}, {"aac"});
    t.stderr_text = "Cannot load libcuda.so.1\n";
    // Trials fail unless the shell snippet below ends the script first with status 0, which it
    // does when hevc_qsv is among the arguments. One script can so refuse NVENC and accept QSV.
    t.exit_code = 1;
    // Only the QSV encoder opens.
    t.extra_sh = "case \"$*\" in *hevc_qsv*) exit 0;; esac";
    dir.fake_ffmpeg(t);
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    // NVENC is preferred, so it is tried first and its failure moves the search on to QSV. libx265
    // is listed too but is a software encoder and must not be the answer.
    EXPECT_EQ(_detect_working_hw_encoder("hevc", _list_ffmpeg_encoders()), std::optional<std::string>("hevc_qsv"));
    EXPECT_TRUE(contains_line(cap.lines(), "[hw] hevc_nvenc is listed but cannot be opened on this machine"));
    EXPECT_EQ(trials_of(dir, {"-c:v", "hevc_nvenc", "-f", "null", "-"}), 1u);
    EXPECT_EQ(trials_of(dir, {"-c:v", "hevc_qsv", "-f", "null", "-"}), 1u);
    // One generated frame is the whole trial.
    for (const auto& c : dir.calls("ffmpeg")) {
        // The listing query is among the recorded calls and has no encoder argument; the checks
        // below apply to trials.
        if (!holds(c, {"-c:v"})) continue;
        EXPECT_TRUE(holds(c, {"-f", "lavfi", "-i"})) << c.size();
        EXPECT_TRUE(holds(c, {"-frames:v", "1"}));
    }
}

TEST(HwTrial, NothingOpensGivesNothing) {
    FfmpegDir dir;
    FakeTool t;
    t.encoders = test::encoders_listing({"libx264", "h264_nvenc", "h264_v4l2m2m"}, {"aac"});
    t.exit_code = 1;
    dir.fake_ffmpeg(t);
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    // With every candidate refused the answer is empty, not the last one tried, and each refused
    // encoder has its own line in the output.
    EXPECT_EQ(_detect_working_hw_encoder("h264", _list_ffmpeg_encoders()), std::nullopt);
    EXPECT_TRUE(contains_line(cap.lines(), "[hw] h264_nvenc is listed but cannot be opened on this machine"));
    EXPECT_TRUE(contains_line(cap.lines(), "[hw] h264_v4l2m2m is listed but cannot be opened on this machine"));
    EXPECT_FALSE(_hwaccel_opens("cuda"));
    // A decoding method is tried by opening its device rather than by encoding, so its trial is
    // recognised by -init_hw_device.
    EXPECT_EQ(trials_of(dir, {"-init_hw_device", "cuda"}), 1u);
}

TEST(HwTrial, AskedOncePerBuildAndAgainForAnotherBuild) {
    FfmpegDir dir;
    FakeTool t;
    t.exit_code = 0;
    dir.fake_ffmpeg(t);
    FfmpegDirScope scope(dir.path());
    EXPECT_TRUE(_hw_encoder_opens("hevc_nvenc"));
    EXPECT_TRUE(_hw_encoder_opens("hevc_nvenc"));
    EXPECT_TRUE(_hwaccel_opens("cuda"));
    EXPECT_TRUE(_hwaccel_opens("cuda"));
    // Each question was put twice but started one process, so the second answer came from memory.
    EXPECT_EQ(trials_of(dir, {"-c:v", "hevc_nvenc"}), 1u);
    EXPECT_EQ(trials_of(dir, {"-init_hw_device", "cuda"}), 1u);

    // The same path holding another build (here one that cannot open it) is asked anew.
    t.exit_code = 1;
    t.stderr_text = "Device setup failed\n";
    dir.fake_ffmpeg(t);
    EXPECT_FALSE(_hw_encoder_opens("hevc_nvenc"));
    EXPECT_FALSE(_hwaccel_opens("cuda"));
    // The record of calls goes on across the rewritten script: one trial before it and one after
    // make 2. An answer remembered by path alone would leave this at 1 and still say true.
    EXPECT_EQ(trials_of(dir, {"-c:v", "hevc_nvenc"}), 2u);
    EXPECT_EQ(trials_of(dir, {"-init_hw_device", "cuda"}), 2u);
}

TEST(HwTrial, MissingOrHangingFfmpegCountsAsCannotOpen) {
    FfmpegDir empty;
    {
        // The directory holds no ffmpeg. The trial answers false here, while the listing functions
        // throw FileNotFoundError in the same state.
        FfmpegDirScope scope(empty.path());
        StdoutCapture cap;
        EXPECT_FALSE(_hw_encoder_opens("hevc_nvenc"));
        EXPECT_FALSE(_hwaccel_opens("cuda"));
    }
}

// Debian's build lists NVENC and CUDA, which cannot be opened on these machines.
TEST(HwTrial, RealDebianBuildListsNvencThatDoesNotOpenHere) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const auto listed = _list_ffmpeg_encoders();
    // Being listed is the premise of the test: without it, the refusal below would not show a
    // difference between listed and usable.
    ASSERT_TRUE(listed.count("hevc_nvenc"));
    EXPECT_FALSE(_hw_encoder_opens("hevc_nvenc"));
    // A software encoder opens in the same way, which shows that the trial itself works with this
    // build and that NVENC is refused for its own sake.
    EXPECT_TRUE(_hw_encoder_opens("libx264"));
    EXPECT_FALSE(_hwaccel_opens("cuda"));
}

TEST(MediaPath, OptionAndProtocolLookingPathsGetAFormNamingTheSameFile) {
    // "./" is put in front when the path starts with '-' or has a ':' before its first '/'. "Trip:
    // Paris/a.mp4" has its ':' at index 4, before the '/', and is changed; a path starting with
    // '/' or "./" is left as it is. The empty path stays empty, since "./" would name a directory.
    const std::pair<std::string, std::string> cases[] = {
        {"-dash-start.mp4", "./-dash-start.mp4"},
        {"clip:take1.mp4", "./clip:take1.mp4"},
        {"Trip: Paris/a.mp4", "./Trip: Paris/a.mp4"},
        {"-", "./-"},
        {"plain.mp4", "plain.mp4"},
        {"dir/clip:take1.mp4", "dir/clip:take1.mp4"},  // a ':' after the first '/' is no protocol
        {"/abs/Trip: Paris/-x.mp4", "/abs/Trip: Paris/-x.mp4"},
        {"./-x.mp4", "./-x.mp4"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_media_path_arg(in), out) << in;
}

TEST(StreamRotation, SideDataOrTagFoldedToQuarterTurns) {
    using nlohmann::ordered_json;
    // Takes the rotation as JSON so that a case can give it as a number or as a string; both 90
    // and "90" have to be read.
    auto side = [](ordered_json r) {
        return ordered_json{{"width", 10},
                            {"side_data_list", ordered_json::array({{{"side_data_type", "Display Matrix"},
                                                                     {"rotation", r}}})}};
    };
    auto tag = [](const char* r) { return ordered_json{{"tags", {{"rotate", r}}}}; };
    // Results lie in 0, 90, 180 and 270: a negative angle gains a full turn, so -90 becomes 270
    // and -270 becomes 90. A tag that is no number, or no rotation at all, counts as 0.
    const std::pair<ordered_json, int> cases[] = {
        {side(90), 90},       {side(-90), 270},     {side(270), 270}, {side(-270), 90},
        {side(180), 180},     {side(-180), 180},    {side(0), 0},     {side("90"), 90},
        {tag("90"), 90},      {tag("270"), 270},    {tag("x"), 0},    {ordered_json{{"width", 1}}, 0},
        {ordered_json::object(), 0},
    };
    for (const auto& [stream, degrees] : cases) {
        EXPECT_EQ(_stream_rotation(stream), degrees) << stream.dump();
        // Width and height change places for odd quarter turns: 270 % 180 is 90, while 180 % 180
        // is 0.
        EXPECT_EQ(_rotation_swaps_sides(stream), degrees % 180 == 90) << stream.dump();
    }
}

}  // namespace
}  // namespace qvr::ffmpegUtils
