// What the engine reads of a probe as a player would: the picture stream (a cover picture
// is none), how long the picture lasts, the shape of its pixels; the output names of a
// batch; and the frame plan the engine itself announces.
#include "engine/batch_runner.h"
#include "engine/ffmpeg_engine.h"
#include "engine/gpu_encode.h"
#include "engine/task_planning.h"
#include "engine_fakes.h"
#include "support/temp_dir.h"
#include "toolchain/probe_streams.h"
#include "platform/name_fold.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

using namespace qvr;
using namespace qvr::ffmpegUtils;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

json cover(int index) {
    return {{"index", index}, {"codec_type", "video"}, {"codec_name", "mjpeg"}, {"width", 600}, {"height", 600},
            {"disposition", {{"default", 0}, {"attached_pic", 1}}}};
}
json picture(int index) {
    return {{"index", index}, {"codec_type", "video"}, {"codec_name", "h264"}, {"width", 720}, {"height", 576},
            {"sample_aspect_ratio", "64:45"}, {"avg_frame_rate", "25/1"},
            {"disposition", {{"default", 1}, {"attached_pic", 0}}}};
}
json sound(int index) { return {{"index", index}, {"codec_type", "audio"}, {"codec_name", "aac"}}; }

TEST(PictureStream, ACoverPictureIsNotTheVideo) {
    const json first = {{"streams", {cover(0), picture(1), sound(2)}}, {"format", {{"duration", "3.0"}}}};
    const json* v = _first_picture_stream(first["streams"]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)["index"], 1);
    EXPECT_TRUE(_attached_picture_before(first["streams"], v));
    const auto planned = planning::read_probe(first);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->width, 720);
    EXPECT_EQ(planned->stream["index"], 1);

    const json last = {{"streams", {picture(0), sound(1), cover(2)}}};
    v = _first_picture_stream(last["streams"]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)["index"], 0);
    EXPECT_FALSE(_attached_picture_before(last["streams"], v));

    const json only = {{"streams", {sound(0), cover(1)}}, {"format", {{"duration", "3.0"}}}};
    EXPECT_EQ(_first_picture_stream(only["streams"]), nullptr);
    EXPECT_FALSE(planning::read_probe(only).has_value());
}

TEST(PictureStream, TheEngineProbeTakesTheRealStreamAndItsGraphSelectsIt) {
    FfmpegDir dir;
    const json doc = {{"streams", {cover(0), picture(1), sound(2)}}, {"format", {{"duration", "3.0"}}}};
    dir.write_script("ffprobe", "echo '" + doc.dump() + "'\n");
    FfmpegDirScope scope(dir.path());
    StdoutCapture quiet;
    const VideoInfoProbe probed = _probe_video_info("/in/song.mp4");
    ASSERT_TRUE(probed.vinfo);
    EXPECT_EQ((*probed.vinfo)["index"], 1);
    EXPECT_TRUE(probed.after_attached_picture);

    EncodingContext ctx;
    ctx.vinfo = *probed.vinfo;
    ctx.after_attached_picture = probed.after_attached_picture;
    const VideoSource source = _video_source(ctx);
    EXPECT_TRUE(source.skip_attached_pictures);
    EXPECT_TRUE(source.non_square_pixels);
    auto [v, a] = _build_graph("song.mp4", nullptr, false, nullptr, nullptr, nullptr, 1920, 1080, 48000, 3.0,
                               std::nullopt, true, source);
    std::string line;
    for (const auto& arg : ffmpeg::output({v, a}, "o.mp4").compile("ffmpeg", false)) line += arg + " ";
    // An untagged PAL picture: no colour filter, its BT.601 matrix converted by the fit.
    EXPECT_NE(line.find("[0:V]scale=trunc(iw*sar/2)*2:ih:flags=lanczos[s0];[s0]scale=1920:1080:flags=lanczos:"
                        "force_divisible_by=2:force_original_aspect_ratio=decrease:in_color_matrix=bt601:"
                        "out_color_matrix=bt709[s1]"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s2];[s2]setsar=1[s3]"), std::string::npos)
        << line;
}

TEST(PictureStream, SquareOrUnknownPixelsKeepTheLetterboxAsItWas) {
    for (const char* sar : {"1:1", "0:1", "N/A", "", "16:16"}) {
        SCOPED_TRACE(sar);
        json s = picture(0);
        if (*sar) s["sample_aspect_ratio"] = sar;
        else s.erase("sample_aspect_ratio");
        EncodingContext ctx;
        ctx.vinfo = s;
        EXPECT_FALSE(_video_source(ctx).non_square_pixels);
        EXPECT_FALSE(_non_square_sample_aspect(s));
    }
    EXPECT_EQ(_non_square_sample_aspect(picture(0)), (std::pair<long long, long long>{64, 45}));
    const auto steps = _letterbox_steps(1920, 1080);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].name, "scale");
    EXPECT_EQ(steps[1].name, "pad");
}

TEST(PictureStream, TheFilterChainDecodesTheDisplayShapeAndDeclaresSquarePixels) {
    FilterTaskView t;
    t.output_w = 1920;
    t.output_h = 1080;
    t.file_path = "in.mov";
    t.audio_samplerate = 48000;
    t.filters = json{{"enabled", true}};
    EncodingContext c;
    c.vfps = 25.0;
    c.encoder = "libx265";
    const auto square = _plan_filter_encode(t, c, "ff", "out.mp4");
    c.vinfo = picture(1);
    // Colours that need no conversion: only the shape differs from the square picture.
    c.vinfo["color_space"] = c.vinfo["color_primaries"] = c.vinfo["color_transfer"] = "bt709";
    c.after_attached_picture = true;
    const auto shaped = _plan_filter_encode(t, c, "ff", "out.mp4");
    EXPECT_EQ(shaped.input_cmd,
              (std::vector<std::string>{"ff", "-i", "in.mov", "-map", "0:V:0", "-vf",
                                        "scale=trunc(iw*sar/2)*2:ih:flags=lanczos," + square.input_cmd[4],
                                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}));
    std::vector<std::string> expected = square.output_cmd;
    const auto ar = std::find(expected.begin(), expected.end(), "-ar");
    ASSERT_NE(ar, expected.end());
    expected.insert(ar + 2, {"-aspect", "1920:1080"});
    EXPECT_EQ(shaped.output_cmd, expected);
}

TEST(PictureStream, TheRotationDecisionGoesByTheDisplayShape) {
    // 720x576 is landscape either way; 480x576 at 16:11 is shown 698 wide: landscape.
    json s = picture(0);
    s["width"] = 480;
    s["sample_aspect_ratio"] = "16:11";
    const auto planned = planning::read_probe(json{{"streams", {s}}});
    ASSERT_TRUE(planned);
    EXPECT_EQ(planning::display_width(*planned), 698);
    EXPECT_EQ(planning::decide_rotation(*planned, 1920, 1080, false, false).first, std::nullopt);
    s["sample_aspect_ratio"] = "1:1";
    const auto square = planning::read_probe(json{{"streams", {s}}});
    EXPECT_EQ(planning::decide_rotation(*square, 1920, 1080, false, false).first, std::optional<int>(2));
}

TEST(PictureDuration, TheStreamsOwnElseTheContainersLessItsStart) {
    struct Case {
        const char* name;
        json stream_duration;
        json format;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"stream's own", "2.000000", {{"duration", "12.0"}, {"start_time", "10.0"}}, 2.0},
        {"late start, no stream duration", nullptr, {{"duration", "12.000000"}, {"start_time", "10.000000"}}, 2.0},
        {"stream duration N/A", "N/A", {{"duration", "12.0"}, {"start_time", "10.0"}}, 2.0},
        {"no start time", nullptr, {{"duration", "3.5"}}, 3.5},
        {"start at zero", nullptr, {{"duration", "3.5"}, {"start_time", "0.000000"}}, 3.5},
        {"no duration at all", nullptr, json::object(), std::nullopt},
        {"unreadable", nullptr, {{"duration", "N/A"}, {"start_time", "1.0"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json s = picture(0);
        if (!c.stream_duration.is_null()) s["duration"] = c.stream_duration;
        const json doc = {{"streams", {s}}, {"format", c.format}};
        const auto got = _picture_duration(doc, s);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected);
        }
    }
}

TEST(ProbeReason, TheLastLineOfFfprobesErrorOutput) {
    EXPECT_EQ(_last_error_line("[mov,mp4 @ 0x1] moov atom not found\nin/cut.mp4: Invalid data found when processing "
                               "input\n\n"),
              "in/cut.mp4: Invalid data found when processing input");
    EXPECT_EQ(_last_error_line("  one line only  "), "one line only");
    EXPECT_EQ(_last_error_line("\n \n"), "");
    EXPECT_EQ(_last_error_line(""), "");
}

// The output names that every listing order of `inputs` into one folder gives them: the
// same for every order, and distinct as a case-blind file system compares names.
std::map<std::string, std::string> names_in_every_order(std::vector<std::string> inputs) {
    std::sort(inputs.begin(), inputs.end());
    std::map<std::string, std::string> first;
    do {
        std::vector<planning::OutputSlot> slots;
        for (const auto& i : inputs) slots.push_back({"/out", i});
        const auto paths = planning::distinct_output_paths(slots);
        std::map<std::string, std::string> got;
        std::set<std::string> keys;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            got[inputs[k]] = paths[k];
            keys.insert(qvr::nameFold::fold(paths[k]));
        }
        EXPECT_EQ(keys.size(), inputs.size());
        if (first.empty()) first = got;
        if (got != first) {
            ADD_FAILURE() << "the names depend on the listing order";
            break;
        }
    } while (std::next_permutation(inputs.begin(), inputs.end()));
    return first;
}

// The output names of one batch: every input its own, the same whatever the listing order.
TEST(DistinctOutputs, OneNameTwiceGivesEachItsOwnWhateverTheOrder) {
    auto first = names_in_every_order(
        {"/in/clip.mp4", "/in/clip.MOV", "/in/clip_MOV.mp4", "/in/other.mkv", "/in/Clip.m4v", "/in/.hidden"});
    EXPECT_EQ(first["/in/other.mkv"], "/out/other_QVR_encoded.mp4");
    EXPECT_EQ(first["/in/.hidden"], "/out/.hidden_QVR_encoded.mp4");
    EXPECT_EQ(first["/in/clip_MOV.mp4"], "/out/clip_MOV_QVR_encoded.mp4");
    EXPECT_EQ(first["/in/clip.MOV"], "/out/clip_MOV_2_QVR_encoded.mp4");
    EXPECT_EQ(first["/in/clip.mp4"], "/out/clip_mp4_QVR_encoded.mp4");
    EXPECT_EQ(first["/in/Clip.m4v"], "/out/Clip_m4v_QVR_encoded.mp4");

    // Names meet only within one output folder; one input listed twice is one input.
    const auto apart = planning::distinct_output_paths({{"/a", "/in/clip.mp4"}, {"/b", "/in/clip.MOV"}});
    EXPECT_EQ(apart, (std::vector<std::string>{"/a/clip_QVR_encoded.mp4", "/b/clip_QVR_encoded.mp4"}));
    const auto twice = planning::distinct_output_paths({{"/o", "/in/a.mp4"}, {"/o", "/in/a.mp4"}});
    EXPECT_EQ(twice, (std::vector<std::string>{"/o/a_QVR_encoded.mp4", "/o/a_QVR_encoded.mp4"}));
    const auto with_other =
        planning::distinct_output_paths({{"/o", "/in/a.mp4"}, {"/o", "/in/a.mkv"}, {"/o", "/in/./a.mp4"}});
    EXPECT_EQ(with_other, (std::vector<std::string>{"/o/a_mp4_QVR_encoded.mp4", "/o/a_mkv_QVR_encoded.mp4",
                                                    "/o/a_mp4_QVR_encoded.mp4"}));
}

// Names that meet only as a case-blind file system compares them: letter case outside
// ASCII, "ß" against "SS", a precomposed accent against a combining one. Each pair gets
// two outputs whose keys differ; names that merely look alike stay as they are.
TEST(DistinctOutputs, NamesThatMeetBeyondAsciiLettersGetTwoOutputs) {
    struct Row {
        std::string a, b;
        std::vector<std::string> outputs;
    };
    const Row rows[] = {
        {"Clip.mp4", "clip.mp4", {"/o/Clip_mp4_QVR_encoded.mp4", "/o/clip_mp4_2_QVR_encoded.mp4"}},
        {"\xC3\x89.mp4", "\xC3\xA9.mp4", {"/o/\xC3\x89_mp4_QVR_encoded.mp4", "/o/\xC3\xA9_mp4_2_QVR_encoded.mp4"}},
        {"stra\xC3\x9F" "e.mp4", "STRASSE.mp4",
         {"/o/stra\xC3\x9F" "e_mp4_2_QVR_encoded.mp4", "/o/STRASSE_mp4_QVR_encoded.mp4"}},
        {"\xC3\xA9t\xC3\xA9.mp4", "e\xCC\x81te\xCC\x81.mp4",
         {"/o/\xC3\xA9t\xC3\xA9_mp4_2_QVR_encoded.mp4", "/o/e\xCC\x81te\xCC\x81_mp4_QVR_encoded.mp4"}},
        {"\xD0\x96\xD1\x83\xD0\xBA.mkv", "\xD0\xB6\xD0\xA3\xD0\x9A.mkv",
         {"/o/\xD0\x96\xD1\x83\xD0\xBA_mkv_QVR_encoded.mp4", "/o/\xD0\xB6\xD0\xA3\xD0\x9A_mkv_2_QVR_encoded.mp4"}},
        {"\xC3\xA9.mp4", "e.mp4", {"/o/\xC3\xA9_QVR_encoded.mp4", "/o/e_QVR_encoded.mp4"}},
        {"\xC3\xA5.mp4", "\xC3\xA6.mp4", {"/o/\xC3\xA5_QVR_encoded.mp4", "/o/\xC3\xA6_QVR_encoded.mp4"}},
    };
    for (const Row& r : rows) {
        const auto paths = planning::distinct_output_paths({{"/o", "/in/" + r.a}, {"/o", "/in2/" + r.b}});
        EXPECT_EQ(paths, r.outputs) << r.a << " / " << r.b;
        EXPECT_NE(qvr::nameFold::fold(paths.at(0)), qvr::nameFold::fold(paths.at(1))) << r.a << " / " << r.b;
    }
}

// The names given to inputs that meet are settled by the inputs themselves: every listing
// order of one set of inputs gives each input the same name.
TEST(DistinctOutputs, MeetingNamesDoNotDependOnTheListingOrder) {
    const auto first = names_in_every_order({"/in/\xC3\x89.mp4", "/in/\xC3\xA9.mp4", "/in/e\xCC\x81.mp4",
                                             "/in/stra\xC3\x9F" "e.mov", "/in/STRASSE.mp4", "/in/Strasse.MP4"});
    const std::map<std::string, std::string> expected = {
        {"/in/STRASSE.mp4", "/out/STRASSE_mp4_QVR_encoded.mp4"},
        {"/in/Strasse.MP4", "/out/Strasse_MP4_2_QVR_encoded.mp4"},
        {"/in/e\xCC\x81.mp4", "/out/e\xCC\x81_mp4_QVR_encoded.mp4"},
        {"/in/stra\xC3\x9F" "e.mov", "/out/stra\xC3\x9F" "e_mov_QVR_encoded.mp4"},
        {"/in/\xC3\x89.mp4", "/out/\xC3\x89_mp4_2_QVR_encoded.mp4"},
        {"/in/\xC3\xA9.mp4", "/out/\xC3\xA9_mp4_3_QVR_encoded.mp4"},
    };
    EXPECT_EQ(first, expected);
}

// No output lands on an input: one of the batch (in another letter case too), one the
// batch leaves out, or the file that an input links to. Such an output gets the name
// that inputs whose names meet get.
TEST(DistinctOutputs, NoOutputLandsOnAnInput) {
    TempDir t;
    const std::string d = t.str();
    const auto own = planning::distinct_output_paths({{d, d + "/Clip.mp4"}, {d, d + "/clip_qvr_encoded.mp4"}});
    EXPECT_EQ(own, (std::vector<std::string>{d + "/Clip_mp4_QVR_encoded.mp4", d + "/clip_qvr_encoded_QVR_encoded.mp4"}));
    // Spelled through "." and a trailing "/", the folder is the same.
    const auto spelled = planning::distinct_output_paths({{d + "/./", d + "/Clip.mp4"}}, {d + "/CLIP_QVR_encoded.mp4"});
    EXPECT_EQ(spelled, std::vector<std::string>{d + "/./Clip_mp4_QVR_encoded.mp4"});
    EXPECT_EQ(planning::distinct_output_paths({{"/o", "/in/a.mp4"}}),
              std::vector<std::string>{"/o/a_QVR_encoded.mp4"});
    EXPECT_EQ(planning::distinct_output_paths({{"/o", "/in/a.mp4"}}, {"/in/a.mp4", "/o/A_QVR_encoded.mp4"}),
              std::vector<std::string>{"/o/a_mp4_QVR_encoded.mp4"});
    fs::create_directories(t / "in");
    fs::create_directories(t / "out");
    write_file(t / "out" / "link_QVR_encoded.mp4", "the linked file");
    fs::create_symlink(t / "out" / "link_QVR_encoded.mp4", t / "in" / "link.mp4");
    EXPECT_EQ(planning::distinct_output_paths({{d + "/out", d + "/in/link.mp4"}}),
              std::vector<std::string>{d + "/out/link_mp4_QVR_encoded.mp4"});
    EXPECT_EQ(planning::input_keys(d + "/in/link.mp4"),
              (std::vector<std::string>{planning::landing_key(d + "/in/link.mp4"),
                                        planning::landing_key(d + "/out/link_QVR_encoded.mp4")}));
    EXPECT_EQ(planning::landing_key(d + "/out/../out/./X.MP4"), planning::landing_key(d + "/out/x.mp4"));
    EXPECT_NE(planning::landing_key(d + "/out/x.mp4"), planning::landing_key(d + "/in/x.mp4"));
}

// Nor does a suffixed name: where the name that inputs whose names meet get is itself an
// input's (one that the batch leaves out, in another letter case too), the next suffix
// is taken.
TEST(DistinctOutputs, NoSuffixedNameLandsOnAnInput) {
    TempDir t;
    const std::string d = t.str();
    const auto paths = planning::distinct_output_paths({{d, d + "/Clip.mp4"}, {d, d + "/clip.mp4"}},
                                                       {d + "/Clip.mp4", d + "/clip.mp4", d + "/clip_MP4_QVR_encoded.mp4"});
    EXPECT_EQ(paths, (std::vector<std::string>{d + "/Clip_mp4_2_QVR_encoded.mp4", d + "/clip_mp4_3_QVR_encoded.mp4"}));
}

// Plain names are fitted to the folder as suffixed ones are: one too long for it is cut
// at the start of a character, and two that meet once cut get suffixes of their own.
TEST(DistinctOutputs, PlainNamesAreCutShortToFitTheFolder) {
    TempDir t;
    const std::string d = t.str();
    ASSERT_EQ(::pathconf(d.c_str(), _PC_NAME_MAX), 255);
    const std::string e = "\xC3\xA9";
    std::string letters;
    for (int i = 0; i < 125; ++i) letters += e;
    EXPECT_EQ(planning::distinct_output_paths({{d, "/in/" + std::string(250, 'x') + ".mp4"}}),
              std::vector<std::string>{d + "/" + std::string(239, 'x') + "_QVR_encoded.mp4"});
    EXPECT_EQ(planning::distinct_output_paths({{d, "/in/" + letters + ".mp4"}}),
              std::vector<std::string>{d + "/" + letters.substr(0, 238) + "_QVR_encoded.mp4"});
    const auto cut_alike = planning::distinct_output_paths(
        {{d, "/in/" + std::string(245, 'x') + "A.mp4"}, {d, "/in/" + std::string(245, 'x') + "B.mp4"}});
    EXPECT_EQ(cut_alike, (std::vector<std::string>{d + "/" + std::string(235, 'x') + "_mp4_QVR_encoded.mp4",
                                                   d + "/" + std::string(233, 'x') + "_mp4_2_QVR_encoded.mp4"}));
    EXPECT_TRUE(names_in(t.path()).empty());
}

// The names of inputs that meet, where their suffixes would take them past the folder's
// limit: the stem is cut short, at the start of a UTF-8 character, until the folder
// takes the name, and the names stay apart.
TEST(DistinctOutputs, SuffixedNamesAreCutShortToFitTheFolder) {
    TempDir t;
    const std::string d = t.str();
    ASSERT_EQ(::pathconf(d.c_str(), _PC_NAME_MAX), 255);
    const std::string e = "\xC3\xA9", E = "\xC3\x89";
    auto times = [](const std::string& piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += piece;
        return s;
    };
    struct Row {
        std::string a, b, out_a, out_b;
    };
    for (const Row& r : {Row{std::string(236, 'A'), std::string(236, 'a'), std::string(235, 'A'), std::string(233, 'a')},
                         Row{times(E, 118), times(e, 118), times(E, 117), times(e, 116)},
                         Row{std::string(230, 'A'), std::string(230, 'a'), std::string(230, 'A'), std::string(230, 'a')}}) {
        SCOPED_TRACE(std::to_string(r.a.size()) + " bytes");
        const auto paths = planning::distinct_output_paths({{d, "/in/" + r.b + ".mp4"}, {d, "/in2/" + r.a + ".mp4"}});
        EXPECT_EQ(paths, (std::vector<std::string>{d + "/" + r.out_b + "_mp4_2_QVR_encoded.mp4",
                                                   d + "/" + r.out_a + "_mp4_QVR_encoded.mp4"}));
        EXPECT_TRUE(names_in(t.path()).empty());
    }
}

TEST(LeftOutFiles, TheSummaryNamesHowManyAndWhy) {
    planning::LeftOut none;
    EXPECT_EQ(none.summary(), "");
    planning::LeftOut some{2, 1};
    EXPECT_EQ(some.summary(), "Left out: 3 (could not be read: 2, no video stream: 1)");
    EXPECT_EQ((planning::LeftOut{0, 1}).summary(), "Left out: 1 (no video stream: 1)");
    EXPECT_EQ((planning::LeftOut{1, 0}).summary(), "Left out: 1 (could not be read: 1)");
}

class PlanObserver : public OperationObserver, public EventLog {
public:
    void frame_plan(int n) override { add("plan:" + std::to_string(n)); }
};

// The engine's own frame plan rounds to the nearest frame: 1.99 s at 30 fps is 60 frames.
TEST(EngineFramePlan, RoundsToTheNearestFrame) {
    struct Case {
        const char* duration;
        int fps;
        const char* plan;
    };
    for (const Case& c : {Case{"1.99", 30, "plan:60"}, Case{"1.98", 30, "plan:59"}, Case{"0.01", 30, "plan:1"},
                          Case{"2.5", 25, "plan:62"}}) {
        SCOPED_TRACE(c.duration);
        FfmpegDir dir;
        TempDir out;
        ProbeSpec answer;
        answer.duration = c.duration;
        write_fake_ffprobe(dir, answer);
        FakeTool ff;
        ff.stdout_text = "progress=end\n";
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        PlanObserver obs;
        json task = {{"file_path", "/in/clip.mp4"}, {"output_folder_path", out.str()}, {"fps", c.fps},
                     {"output_x", 1080},             {"output_y", 1920},              {"video_codec", "libx264"},
                     {"adv_hwaccel", false},         {"filters", {{"enabled", false}}}};
        BatchRunner runner({task}, obs);
        StdoutCapture quiet;
        runner.run();
        EXPECT_EQ(obs.events(), std::vector<std::string>{c.plan});
    }
}

}  // namespace
