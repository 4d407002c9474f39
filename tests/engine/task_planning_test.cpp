// Shared batch planning: input collection per mode, probe reading, the rotation of a
// probed file and the task record.
#include "engine/task_planning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "presets/advanced_settings.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::planning;
namespace fs = std::filesystem;

// Works on a copy, so the list passed in keeps its order. The folder cases need it on both sides
// of the comparison.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(TaskPlanning, CollectInputFilesPerMode) {
    qvr::test::TempDir dir;
    const std::string d = dir.str();
    for (const char* f : {"a.MP4", "b.txt", "c.mkv", ".hidden.webm", "clip.ts", "x.mov", "y.ts"})
        qvr::test::write_file(dir / f, "x");
    // A directory with a video ending shows that the name alone is not enough: d.mp4 is dropped in
    // all three modes tested. inner.mp4 lies one level down, so a recursive scan would add a fifth
    // path to the four expected.
    fs::create_directories(dir / "d.mp4");
    qvr::test::write_file(dir / "sub" / "inner.mp4", "x");

    struct Case {
        const char* label;
        InputSelection sel;
        std::vector<std::string> expected;
        bool any_order;  // a folder is listed in the file system's order
    };
    // The fields are the mode, the single path, the folder and the file list, and the mode picks
    // which one counts. The last case shows it: path and folder hold usable values, yet the empty
    // list gives an empty result.
    const std::vector<Case> cases = {
        {"single file of any ending", {InputMode::SingleFile, d + "/clip.ts", "", {}}, {d + "/clip.ts"}, false},
        {"single file missing", {InputMode::SingleFile, d + "/nope.mp4", "", {}}, {}, false},
        {"single file is a folder", {InputMode::SingleFile, d + "/d.mp4", "", {}}, {}, false},
        {"single file empty", {InputMode::SingleFile, "", "", {}}, {}, false},
        {"folder: videos and dot-files, no subfolders",
         {InputMode::Folder, "", d, {}},
         {d + "/a.MP4", d + "/c.mkv", d + "/.hidden.webm", d + "/x.mov"},
         true},
        {"folder missing", {InputMode::Folder, "", d + "/missing", {}}, {}, false},
        {"folder empty text", {InputMode::Folder, "", "", {}}, {}, false},
        {"folder is a file", {InputMode::Folder, "", d + "/a.MP4", {}}, {}, false},
        {"file set keeps order and repetitions",
         {InputMode::FileSet, "", "", {d + "/x.mov", d + "/missing.mp4", d + "/y.ts", d + "/x.mov", d + "/d.mp4"}},
         {d + "/x.mov", d + "/x.mov"},
         false},
        {"file set empty", {InputMode::FileSet, d + "/x.mov", d, {}}, {}, false},
    };
    for (const auto& c : cases) {
        const auto got = collect_input_files(c.sel);
        // Sorting is limited to the folder cases, so the file set is compared in its exact order:
        // five entries go in, and x.mov must come out twice after the missing file, the .ts file
        // and the directory are dropped.
        EXPECT_EQ(c.any_order ? sorted(got) : got, c.any_order ? sorted(c.expected) : c.expected) << c.label;
    }
}

json probe_of(json streams, json format = json::object()) {
    return json{{"streams", std::move(streams)}, {"format", std::move(format)}};
}

TEST(TaskPlanning, ReadProbeFindsTheFirstVideoStream) {
    const json audio = {{"codec_type", "audio"}};
    // The third stream has no codec_type, which is an error when the search reaches it, as the
    // table below shows. No error here means the search stops at the video stream. The height
    // arrives as text and must come out as a number, and the rate is divided out: 30000/1001 is
    // about 29.97.
    auto v = read_probe(probe_of(json::array({audio,
                                              {{"codec_type", "video"}, {"width", 1080}, {"height", "1920"},
                                               {"avg_frame_rate", "30000/1001"}},
                                              {{"width", "ignored"}}}),
                                 {{"duration", "12.5"}}));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->width, 1080);
    EXPECT_EQ(v->height, 1920);
    EXPECT_DOUBLE_EQ(v->input_fps, 30000.0 / 1001.0);
    EXPECT_DOUBLE_EQ(v->duration_s, 12.5);
    EXPECT_EQ(v->stream["codec_type"], "video");

    EXPECT_FALSE(read_probe(probe_of(json::array({audio}))).has_value());
    EXPECT_FALSE(read_probe(probe_of(json::array())).has_value());
    // At the bounds.
    const auto fastest = read_probe(probe_of(
        json::array({{{"codec_type", "video"}, {"width", 2}, {"height", 2}, {"avg_frame_rate", "1000/1"}}}),
        {{"duration", "1000000000"}}));
    // Both limits are inclusive: exactly 1000 frames per second and exactly 1000000000 seconds
    // pass, while 1000001/1000, which is 1000.001, is refused below.
    ASSERT_TRUE(fastest.has_value());
    EXPECT_EQ(fastest->input_fps, 1000.0);
    EXPECT_EQ(frames_per_second_used(fastest->input_fps, false), 1000);

    struct Bad {
        json probe;
        std::string message;
    };
    // In the second entry the stream without a codec_type stands before the video, so the search
    // meets it and fails. The message for 1e300 shows how numbers are printed: a 1, 300 zeros and
    // ".0", so short digits are padded with zeros instead of giving the exact binary value.
    for (const auto& b : std::vector<Bad>{
             {json{{"format", json::object()}}, "'streams'"},
             {probe_of(json::array({json{{"width", 1}}, json{{"codec_type", "video"}}})), "'codec_type'"},
             {probe_of(json::array({json{{"codec_type", "video"}, {"height", 2}}})), "'width'"},
             {probe_of(json::array({json{{"codec_type", "video"}, {"width", "wide"}, {"height", 2}}})),
              "invalid literal for int() with base 10: 'wide'"},
             // Rates and durations beyond their range, before any frame is counted with them.
             {probe_of(json::array({json{
                  {"codec_type", "video"}, {"width", 2}, {"height", 2}, {"avg_frame_rate", "3000000000/1"}}})),
              "the video's frame rate 3000000000/1 is out of range (more than 1000 frames per second)"},
             {probe_of(json::array({json{
                  {"codec_type", "video"}, {"width", 2}, {"height", 2}, {"avg_frame_rate", "1000001/1000"}}})),
              "the video's frame rate 1000001/1000 is out of range (more than 1000 frames per second)"},
             {probe_of(json::array({json{{"codec_type", "video"}, {"width", 2}, {"height", 2}}}),
                       {{"duration", "1e300"}}),
              "the file's duration 1" + std::string(300, '0') + ".0 s is out of range (more than 1000000000.0 s)"},
             {probe_of(json::array({json{{"codec_type", "video"}, {"width", 2}, {"height", 2}}}),
                       {{"duration", "inf"}}),
              "the file's duration inf s is out of range (more than 1000000000.0 s)"},
         }) {
        try {
            read_probe(b.probe);
            ADD_FAILURE() << b.probe.dump();
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

TEST(TaskPlanning, RotationOfAProbedFile) {
    ProbedVideo portrait;
    portrait.width = 1080;
    portrait.height = 1920;
    ProbedVideo landscape;
    landscape.width = 1920;
    landscape.height = 1080;
    struct Case {
        const ProbedVideo* in;
        long long out_w, out_h;
        bool disable, flip;
        std::optional<int> transpose;
        bool rotate180;
    };
    // Traced: a 1080x1920 picture for a 2560x1440 output gets transpose 2, or 1 with flip.
    // Disabling wins over flip, so neither turn remains. A 1920x1080 picture gets no quarter turn
    // even for a 1440x2560 output; there flip shows as rotate180 instead.
    for (const auto& c : std::vector<Case>{{&portrait, 2560, 1440, false, false, 2, false},
                                           {&portrait, 2560, 1440, false, true, 1, false},
                                           {&portrait, 2560, 1440, true, true, std::nullopt, false},
                                           {&landscape, 1440, 2560, false, true, std::nullopt, true},
                                           {&landscape, 1440, 2560, false, false, std::nullopt, false}}) {
        const auto [t, r] = decide_rotation(*c.in, c.out_w, c.out_h, c.disable, c.flip);
        EXPECT_EQ(t, c.transpose);
        EXPECT_EQ(r, c.rotate180);
    }
}

// A phone clip stores its frame one way and a quarter-turn tag; ffmpeg turns it upright
// before the filters, so the decision is about the turned picture.
TEST(TaskPlanning, RotationTagsDecideByThePictureFfmpegDelivers) {
    auto tagged = [](long long w, long long h, nlohmann::ordered_json stream_extra) {
        ProbedVideo v;
        v.width = w;
        v.height = h;
        v.stream = {{"codec_type", "video"}, {"width", w}, {"height", h}};
        for (auto it = stream_extra.begin(); it != stream_extra.end(); ++it) v.stream[it.key()] = it.value();
        return v;
    };
    const auto side = [](int degrees) {
        return nlohmann::ordered_json{
            {"side_data_list", nlohmann::ordered_json::array({{{"side_data_type", "Display Matrix"}, {"rotation", degrees}}})}};
    };
    const nlohmann::ordered_json tag90 = {{"tags", {{"rotate", "90"}}}};
    struct Case {
        ProbedVideo in;
        long long out_w, out_h;
        bool disable;
        std::optional<int> transpose;
    };
    // Traced for the first case: 1920x1080 with a rotation of 90 plays as 1080x1920, which is
    // portrait against a 2560x1440 output, so transpose is 2. Stored as 1080x1920, the same
    // rotation gives 1920x1080, which already fits, and nothing is added.
    const std::vector<Case> cases = {
        // Stored landscape, plays portrait: turned for a landscape model.
        {tagged(1920, 1080, side(90)), 2560, 1440, false, 2},
        {tagged(1920, 1080, side(-90)), 2560, 1440, false, 2},
        {tagged(1920, 1080, tag90), 2560, 1440, false, 2},
        {tagged(1920, 1080, side(90)), 2560, 1440, true, std::nullopt},
        // Stored portrait, plays landscape: no turn on top of ffmpeg's own.
        {tagged(1080, 1920, side(90)), 2560, 1440, false, std::nullopt},
        {tagged(1080, 1920, side(270)), 2560, 1440, false, std::nullopt},
        // A half turn leaves the sides where they are.
        {tagged(1080, 1920, side(180)), 2560, 1440, false, 2},
        {tagged(1920, 1080, side(90)), 1440, 2560, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto [t, r] = decide_rotation(c.in, c.out_w, c.out_h, c.disable, false);
        EXPECT_EQ(t, c.transpose) << c.in.stream.dump() << " -> " << c.out_w << "x" << c.out_h;
        EXPECT_FALSE(r);
    }
}

TEST(TaskPlanning, TaskRecordKeysSettingsAndOutput) {
    TaskPlan p;
    p.file_path = "/in/clip.final.mov";
    p.output_folder = "/out";
    p.model = nullptr;
    p.output_x = 1440;
    p.output_y = 2560;
    p.video_codec = "libx265";
    // Starts from the full defaults, because build_task refuses settings that lack a needed key
    // such as preset. filters is an exception: erased here, it must come back from the defaults.
    json settings = qvr::AdvancedSettings::get_defaults();
    settings["audio_samplerate"] = 44100;
    settings["video_filter"] = "  hqdn3d ";
    settings.erase("filters");
    const qvr::BatchTask t = build_task(p, settings);
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    // The JSON type keeps insertion order, so this checks the order of the keys as well as their
    // presence.
    EXPECT_EQ(keys, std::vector<std::string>(qvr::batch_task::KEYS.begin(), qvr::batch_task::KEYS.end()));
    // Only the last ending is cut off: clip.final.mov becomes clip.final before the suffix is
    // added.
    EXPECT_EQ(t["expected_output"], "/out/clip.final_QVR_encoded.mp4");
    EXPECT_TRUE(t["model"].is_null());
    EXPECT_EQ(t["adv_audio_samplerate"], 44100);
    EXPECT_EQ(t["adv_video_filter"], "  hqdn3d ");
    EXPECT_EQ(t["filters"], qvr::AdvancedSettings::DEFAULTS()["filters"]);
    EXPECT_TRUE(t["duration_s"].is_number_float());

    settings.erase("preset");
    EXPECT_THROW(build_task(p, settings), std::exception);
    // A name made only of a dot and letters has no ending to cut, so .mp4 is kept whole as the
    // stem.
    EXPECT_EQ(output_file_name("/x/.mp4"), ".mp4_QVR_encoded.mp4");
}

}  // namespace
