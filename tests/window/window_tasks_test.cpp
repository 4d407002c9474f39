// The window's task builder: the probing stage's failure lines, files without video,
// rotation and the 30 fps option, the window's own record rules, and probes of several
// files run together giving the same tasks and lines in the same order.
#include "window/window_tasks.h"

#include <gtest/gtest.h>

#include <sstream>

#include "presets/advanced_settings.h"
#include "presets/config_manager.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::window_tasks;
namespace fs = std::filesystem;

// Runs the task builder on probe answers that the tests control. fake_probe writes a script named
// ffprobe into a tools folder, an FfmpegDirScope points the lookup at that folder, and
// build_task_for_file combines the answer with the preset and the window's options into a record,
// writing failure lines to the given stream. The scope therefore has to be open before a build.
// The last test uses the real ffprobe instead and compares build_tasks with one call per file.
json landscape_preset() {
    return {{"name", "QVR-27inch-Landscape"}, {"orientation", "landscape"}, {"video_resolution_x", 2560},
            {"video_resolution_y", 1440},     {"video_codec", "libx265"},     {"audio_samplerate", 44100}};
}

TaskInputs inputs_for(json preset) {
    TaskInputs in;
    in.preset = std::move(preset);
    // A function and not a fixed record, so the builder fetches the settings itself.
    in.settings = [] {
        json s = qvr::AdvancedSettings::get_defaults();
        // Differs from the preset's 44100 and from the 48000 used when a preset has no rate, so a
        // rate in the record reveals its source.
        s["audio_samplerate"] = 32000;
        return s;
    };
    return in;
}

// ffprobe answering by file name.
void fake_probe(qvr::test::FfmpegDir& dir) {
    // The loop keeps the last argument, which is the input file, and the first pattern that
    // matches its name decides the answer. A name that matches none gets a width given as text and
    // "N/A" for rate and duration.
    dir.write_script("ffprobe", R"SH(
for f in "$@"; do last="$f"; done
case "$last" in
  *broken*) printf 'Invalid data\n' >&2; printf '{"partial":1}'; exit 1;;
  *silent_fail*) exit 1;;
  *audio_only*) echo '{"streams":[{"codec_type":"audio"}],"format":{"duration":"3.0"}}';;
  *nocodec*) echo '{"streams":[{"width":10,"height":10}],"format":{}}';;
  *tall*) echo '{"streams":[{"codec_type":"video","width":1080,"height":1920,"avg_frame_rate":"30000/1001"}],"format":{"duration":"12.5"}}';;
  *half*) echo '{"streams":[{"codec_type":"video","width":640,"height":360,"avg_frame_rate":"27/2"}],"format":{"duration":"0.25"}}';;
  *) echo '{"streams":[{"codec_type":"video","width":"640","height":360,"avg_frame_rate":"N/A"}],"format":{"duration":"N/A"}}';;
esac
)SH");
}

TEST(WindowTasks, ProbeFailuresPrintTheirLinesAndGiveTheEmptyRecord) {
    qvr::test::FfmpegDir tools;
    fake_probe(tools);
    qvr::test::FfmpegDirScope scope(tools.path());
    struct Case {
        std::string path;
        std::string lines;
    };
    // What the probe wrote decides the lines: output is quoted by stream, while a silent failure
    // gets the error's details. A stream without codec_type counts as an unexpected error, but a
    // file with no video is no error and prints nothing.
    for (const auto& c : std::vector<Case>{
             {"/v/broken.mp4",
              "[probe][broken.mp4] ffprobe error (see stderr output for detail)\n"
              "[probe][broken.mp4] stderr:\nInvalid data\n\n"
              "[probe][broken.mp4] stdout:\n{\"partial\":1}\n"},
             {"/v/silent_fail.mp4",
              "[probe][silent_fail.mp4] ffprobe error (see stderr output for detail)\n"
              "[probe][silent_fail.mp4] Error details: ffprobe error (see stderr output for detail)\n"
              "[probe][silent_fail.mp4] Error type: FfmpegRunError\n"
              "[probe][silent_fail.mp4] Error attributes: stdout, stderr\n"},
             {"/v/nocodec.mkv", "[probe][nocodec.mkv] unexpected error: 'codec_type'\n"},
             {"/v/audio_only.m4a", ""},
         }) {
        std::ostringstream out;
        const auto t = build_task_for_file(c.path, inputs_for(landscape_preset()), out);
        // An empty record marks a failed probe and a file without video alike; only the lines tell
        // them apart.
        EXPECT_TRUE(t.empty()) << c.path;
        EXPECT_EQ(out.str(), c.lines) << c.path;
    }

    qvr::test::FfmpegDir empty;
    // Opened inside the first scope and takes over from it, so the lookup now meets a folder
    // without ffprobe. The line printed then names the input file.
    qvr::test::FfmpegDirScope none(empty.path());
    std::ostringstream out;
    qvr::test::StdoutCapture quiet;  // the lookup's own lines
    EXPECT_TRUE(build_task_for_file("/v/tall.mp4", inputs_for(landscape_preset()), out).empty());
    EXPECT_EQ(out.str(), "Error: /v/tall.mp4 not found. Please ensure the file exists.\n");
}

TEST(WindowTasks, RecordFromTheWindowsOptionsAndTheModel) {
    qvr::test::FfmpegDir tools;
    fake_probe(tools);
    qvr::test::FfmpegDirScope scope(tools.path());
    std::ostringstream out;

    struct Case {
        bool disable, flip, fps30;
        json transpose;
        bool rotate180;
        json fps;
        long long plan_fps_used, plan_frames;
    };
    // The rate 30000/1001 is about 29.97 and is planned as 30, so 12.5 s give 375 frames. The flip
    // turns transpose 2 into 1, and disabling rotation wins over the flip. The fps key stays null
    // unless the 30 fps option is set, though the plan uses 30 either way.
    for (const auto& c : std::vector<Case>{{false, false, false, 2, false, nullptr, 30, 375},
                                           {false, true, false, 1, false, nullptr, 30, 375},
                                           {true, true, false, nullptr, false, nullptr, 30, 375},
                                           {false, false, true, 2, false, 30, 30, 375}}) {
        auto in = inputs_for(landscape_preset());
        in.disable_rotation = c.disable;
        in.flip_180 = c.flip;
        in.fps30 = c.fps30;
        const auto t = build_task_for_file("/in/tall.final.mov", in, out);
        // Pins the number of keys, so a key added to the record or dropped from it fails here.
        ASSERT_EQ(t.size(), 31u);
        EXPECT_EQ(t["transpose"], c.transpose);
        EXPECT_EQ(t["rotate180"], c.rotate180);
        EXPECT_EQ(t["fps"], c.fps);
        EXPECT_EQ(t["plan_fps_used"], c.plan_fps_used);
        EXPECT_EQ(t["plan_frames"], c.plan_frames);
        EXPECT_EQ(t["output_folder_path"], "/in");
        // Only the last extension is replaced: "tall.final.mov" keeps its ".final".
        EXPECT_EQ(t["expected_output"], "/in/tall.final_QVR_encoded.mp4");
        // The model's rate and the panel's rate are separate keys, and neither overwrites the
        // other.
        EXPECT_EQ(t["audio_samplerate"], 44100);
        EXPECT_EQ(t["adv_audio_samplerate"], 32000);
        EXPECT_DOUBLE_EQ(t["input_fps"].get<double>(), 30000.0 / 1001.0);
        EXPECT_DOUBLE_EQ(t["duration_s"].get<double>(), 12.5);
    }

    // A landscape file for a portrait model with the flip option: half a turn.
    json portrait = {{"name", "P"}, {"video_resolution_x", 1440}, {"video_resolution_y", 2560}};
    auto in = inputs_for(portrait);
    in.flip_180 = true;
    // Replaces the input's own folder, which the cases above fell back to.
    in.output_folder_path = "/out";
    auto t = build_task_for_file("/in/half.mp4", in, out);
    EXPECT_TRUE(t["transpose"].is_null());
    EXPECT_EQ(t["rotate180"], true);
    // This preset names neither codec nor sample rate, so both values are the builder's defaults.
    EXPECT_EQ(t["video_codec"], "libkvazaar");
    EXPECT_EQ(t["audio_samplerate"], 48000);
    // Frames are counted with the rounded rate: 27/2 is 13.5, planned as 14, and 0.25 s times 14
    // is 3.5. The unrounded rate would give 3.375 and so 3 frames.
    EXPECT_EQ(t["plan_fps_used"], 14);  // 13.5 to the even 14
    EXPECT_EQ(t["plan_frames"], 4);     // 3.5 to the even 4
    EXPECT_EQ(t["expected_output"], "/out/half_QVR_encoded.mp4");
    EXPECT_TRUE(t["scale_x"].is_null());

    // An empty codec is kept, as its default serves a missing key only, while an empty sample rate
    // does fall back to 48000.
    portrait["video_codec"] = "";
    portrait["audio_samplerate"] = "";
    t = build_task_for_file("/in/other.mp4", inputs_for(portrait), out);
    EXPECT_EQ(t["video_codec"], "");
    EXPECT_EQ(t["audio_samplerate"], 48000);
    // The "N/A" rate is read as 0 and, with a duration of "N/A" as well, the plan has no frames;
    // neither makes the build fail.
    EXPECT_DOUBLE_EQ(t["input_fps"].get<double>(), 0.0);
    EXPECT_EQ(t["plan_frames"], 0);
    // The stream was shared by all the builds above, so none of them printed a line.
    EXPECT_EQ(out.str(), "");

    // The placeholder model has no size: the failure reaches the caller.
    EXPECT_THROW(build_task_for_file("/in/other.mp4", inputs_for({{"name", "None"}}), out), std::exception);
}

TEST(WindowTasks, ModelWithoutAPositiveWholeSizeIsRefused) {
    qvr::test::FfmpegDir tools;
    fake_probe(tools);
    qvr::test::FfmpegDirScope scope(tools.path());
    std::ostringstream out;
    // Zero, a negative number, a fraction and a text that is no number: one value for each way to
    // miss a positive whole size.
    for (const json& width : {json(0), json(-1080), json(1080.5), json("wide")}) {
        json preset = {{"name", "Odd"}, {"video_resolution_x", width}, {"video_resolution_y", 1920}};
        try {
            build_task_for_file("/in/tall.mp4", inputs_for(preset), out);
            // Reached only if nothing was thrown; without it an accepted size would pass silently.
            ADD_FAILURE() << "accepted " << width.dump();
        } catch (const qvr::InvalidPresetError& e) {
            // The value is quoted in its JSON form, so the text "wide" appears with its quotation
            // marks.
            EXPECT_EQ(std::string(e.what()), "Model 'Odd' has an invalid video_resolution_x: " + width.dump() +
                                                 " (the output size must be a positive whole number, at most 16384)");
        }
    }
    // Whole numbers in any form are kept.
    for (const json& width : {json(1080), json(1080.0), json("1080")}) {
        // The fraction-free 1080.0 and the text "1080" both have to end up as the number 1080 in
        // the record.
        json preset = {{"name", "Even"}, {"video_resolution_x", width}, {"video_resolution_y", 1920}};
        EXPECT_EQ(build_task_for_file("/in/tall.mp4", inputs_for(preset), out)["output_x"], 1080) << width.dump();
    }
}

TEST(WindowTasks, ProbesRunTogetherGiveTheSameTasksAndLinesInOrder) {
    qvr::test::FfmpegDir tools;
    tools.link_real_ffprobe();
    qvr::test::FfmpegDirScope scope(tools.path());
    std::vector<std::string> paths;
    // Four rounds of the same four kinds, sixteen paths in all. The missing files are numbered, so
    // each failure line shows which input it belongs to.
    for (int i = 0; i < 4; ++i) {
        paths.push_back(qvr::test::portrait_clip().string());
        paths.push_back(qvr::test::landscape_clip(false).string());
        paths.push_back(qvr::test::audio_only_clip().string());
        paths.push_back("/nowhere/missing" + std::to_string(i) + ".mp4");
    }
    const auto in = inputs_for(landscape_preset());
    {
        qvr::test::StdoutCapture warm;  // the first lookup fills the command cache
        // The task is not used. Without this call only the first of the two compared runs would
        // fill the cache, and their texts could differ for that reason alone.
        build_task_for_file(paths[0], in, std::cout);
    }
    // Everything written, the lookup's diagnostics and the failure lines, in one stream.
    std::vector<qvr::BatchTask> tasks, expected;
    std::string together, one_by_one;
    {
        qvr::test::StdoutCapture out;
        tasks = build_tasks(paths, in, std::cout);
        together = out.text();
    }
    {
        qvr::test::StdoutCapture out;
        // The reference: one file after the other, so its lines are in input order by
        // construction.
        for (const auto& p : paths) expected.push_back(build_task_for_file(p, in, std::cout));
        one_by_one = out.text();
    }
    // Has to hold before the single tasks are indexed below.
    ASSERT_EQ(tasks.size(), paths.size());
    EXPECT_EQ(tasks, expected);
    // Equal text means that lines from probes running side by side are neither mixed nor moved out
    // of input order.
    EXPECT_EQ(together, one_by_one);
    // Makes sure that the lookup's lines were captured at all, since two texts that both lacked
    // them would be equal too.
    EXPECT_NE(together.find("[LOGGING] get_ffmpeg_path() called"), std::string::npos);
    // The first round, one task of each kind: the portrait clip is turned for the landscape model,
    // the landscape clip is not, and the last two give empty records that still keep their places.
    EXPECT_EQ(tasks[0]["transpose"], 2);
    EXPECT_TRUE(tasks[1]["transpose"].is_null());
    EXPECT_TRUE(tasks[2].empty());
    EXPECT_TRUE(tasks[3].empty());
    EXPECT_NE(together.find("[probe][missing0.mp4] ffprobe error"), std::string::npos) << together;
}

}  // namespace
