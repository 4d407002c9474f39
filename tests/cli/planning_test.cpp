// Planning rules of the command-line batch: frame rate text, half-to-even frame plan,
// expected output names, folder scan (dot-files, links, subfolders), task records.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "cli/cli_planning.h"
#include "cli/cli_values.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::cli;
using namespace qvr::paths;
namespace fs = std::filesystem;

// Each row runs the whole chain: the rate text becomes a number, the number a whole frame rate,
// and that rate times the duration the planned frame count. A mistake in an early step therefore
// shows in the later columns too.
TEST(CliPlanning, FrameRateTextDurationAndFramePlan) {
    struct Case {
        json rate;  // avg_frame_rate value (null = absent)
        json duration;
        // Forcing 30 fps changes only the rate used, not the rate read: 60/1 for 1.5 s still reads
        // as 60.0 but plans 30 * 1.5 = 45 frames.
        bool fps30;
        double fps;
        // The rate rounded half to even, so 13.5 gives 14. A rate of zero or below falls back to
        // 30, which is how unreadable rate text ends up as 30.
        int used;
        // Counted from the rounded rate, not the exact one: 12.5 fps over 4 s is 12 * 4 = 48, not
        // 50. An unreadable, absent or infinite duration gives 0, and a product too large for the
        // type stops at its maximum.
        long long frames;
    };
    const std::vector<Case> cases = {
        {"30000/1001", "10.0", false, 30000.0 / 1001.0, 30, 300},
        {"24000/1001", "5.005", false, 24000.0 / 1001.0, 24, 120},
        {"25/2", "4.0", false, 12.5, 12, 48},        // 12.5 rounds to the even 12
        {"25/1", "2.5", false, 25.0, 25, 62},        // 62.5 rounds to the even 62
        {"25/1", "2.54", false, 25.0, 25, 64},       // 63.5 rounds to the even 64, upwards
        {"25/1", "2.03", false, 25.0, 25, 51},       // 50.75 rounds up to 51
        {"30000/1001", "1.99", false, 30000.0 / 1001.0, 30, 60},  // 59.7 rounds up to 60
        {"27/2", "2.0", false, 13.5, 14, 28},
        {"0/0", "12.0", false, 0.0, 30, 360},
        {"60/1", "1.5", true, 60.0, 30, 45},
        {"25/0", "2", false, 25.0, 25, 50},          // a zero denominator counts as 1
        {" -30/ 1", "2", false, -30.0, 30, 60},
        {"25", "2", false, 0.0, 30, 60},
        {"29.97/1", "2", false, 0.0, 30, 60},
        {"1/2/3", "2", false, 0.0, 30, 60},
        {"", "2", false, 0.0, 30, 60},
        {nullptr, "2", false, 0.0, 30, 60},
        {"25/1", "N/A", false, 25.0, 25, 0},
        {"25/1", "", false, 25.0, 25, 0},
        {"25/1", nullptr, false, 25.0, 25, 0},
        {"25/1", 3.0, false, 25.0, 25, 75},
        {"25/1", "inf", false, 25.0, 25, 0},
        {"25/1", "1e300", false, 25.0, 25, std::numeric_limits<long long>::max()},
    };
    for (const auto& c : cases) {
        json stream = json::object();
        // A null in the table leaves the key out altogether, so these rows cover a missing key and
        // not one that holds null.
        if (!c.rate.is_null()) stream["avg_frame_rate"] = c.rate;
        json probe = {{"format", json::object()}};
        if (!c.duration.is_null()) probe["format"]["duration"] = c.duration;
        const std::string label = c.rate.dump() + " " + c.duration.dump();
        EXPECT_DOUBLE_EQ(input_frame_rate(stream), c.fps) << label;
        const int used = frames_per_second_used(input_frame_rate(stream), c.fps30);
        EXPECT_EQ(used, c.used) << label;
        EXPECT_EQ(planned_frames(probe_duration(probe), used), c.frames) << label;
    }
    // A probe result without even a "format" object counts as zero length and does not throw.
    EXPECT_EQ(probe_duration(json::object()), 0.0);
}

// The output name drops the folder and the last extension. Leading dots do not start an extension,
// so ".mp4" and "..mp4" are kept whole, while a bare trailing dot is dropped.
TEST(CliPlanning, NamesAndPathsStayAsTyped) {
    struct Case {
        std::string path, expected;
    };
    for (const auto& c : std::vector<Case>{{"dir/holiday.mov", "holiday_QVR_encoded.mp4"},
                                           {"a.b.mp4", "a.b_QVR_encoded.mp4"},
                                           {"/x/.mp4", ".mp4_QVR_encoded.mp4"},
                                           {"..mp4", "..mp4_QVR_encoded.mp4"},
                                           {"._clip.mp4", "._clip_QVR_encoded.mp4"},
                                           {"noext", "noext_QVR_encoded.mp4"},
                                           {"x.", "x_QVR_encoded.mp4"}})
        EXPECT_EQ(expected_output_name(c.path), c.expected) << c.path;
    EXPECT_EQ(path_dirname("a.mp4"), "");
    EXPECT_EQ(path_dirname("d/sub/a.mp4"), "d/sub");
    EXPECT_EQ(path_dirname("/a.mp4"), "/");
    // An empty folder must add no slash, or the relative name would turn into a path at the root.
    EXPECT_EQ(path_join("", "QVREncoder_Output"), "QVREncoder_Output");
    EXPECT_EQ(path_join("videos/", "a.mp4"), "videos/a.mp4");
    EXPECT_EQ(path_join("videos", "a.mp4"), "videos/a.mp4");
    EXPECT_EQ(path_basename("videos/a.mp4"), "a.mp4");
}

// Numbers are cut towards zero, so -2.5 gives -2 and not -3. Text may have spaces around it and
// underscores between digits, but must be a whole number: "12.0" is refused although the number
// 12.0 would pass.
TEST(CliPlanning, WholeNumberConversions) {
    EXPECT_EQ(to_int(json(1080)), 1080);
    EXPECT_EQ(to_int(json(" 1920 ")), 1920);
    EXPECT_EQ(to_int(json(1079.9)), 1079);
    EXPECT_EQ(to_int(json(-2.5)), -2);
    EXPECT_EQ(to_int(json(true)), 1);
    EXPECT_EQ(to_int(json("1_000")), 1000);
    struct Bad {
        json value;
        std::string message;
    };
    for (const auto& b : std::vector<Bad>{
             {"12.0", "invalid literal for int() with base 10: '12.0'"},
             {"", "invalid literal for int() with base 10: ''"},
             {nullptr, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
             {json::array(), "int() argument must be a string, a bytes-like object or a real number, not 'list'"}}) {
        try {
            to_int(b.value);
            // Reached only when the conversion returns; without it a bad value that is accepted
            // would pass unnoticed.
            ADD_FAILURE() << b.value.dump();
        } catch (const ValueFailure& e) {
            EXPECT_EQ(e.what(), b.message);
        }
    }
}

TEST(CliPlanning, FolderScanTakesVideoFilesOneLevelDeepIncludingDotFilesAndLinks) {
    qvr::test::TempDir dir;
    // The files hold a single letter and no video, so the scan has to choose by name and file
    // type, not by content. Mixed-case extensions count, and only the last extension does:
    // "c.mp4.txt" is left out.
    for (const char* f : {"clip.MOV", "a.Mp4", ".hidden.webm", "._clip.mp4", "notes.txt", "c.mp4.txt"})
        qvr::test::write_file(dir / f, "x");
    // A folder with a video extension must not be taken for a file.
    fs::create_directories(dir / "b.mp4");
    qvr::test::write_file(dir / "sub" / "inner.mp4", "x");
    // A link to an existing file is listed under its own name, not its target's.
    fs::create_symlink(dir / "clip.MOV", dir / "link.mkv");
    // The target is never created, so this link has a matching name but no file behind it and must
    // be left out.
    fs::create_symlink(dir / "missing.mp4", dir / "dangling.mp4");
    fs::create_directory_symlink(dir / "sub", dir / "dirlink.mp4");

    const std::vector<std::string> exts = {".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"};
    // The results are expected to begin with the folder as typed; the trailing slash must not be
    // doubled.
    const std::string folder = dir.str() + "/";
    auto files = scan_video_folder(folder, exts);
    // Directory order is unspecified, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (const char* f : {"._clip.mp4", ".hidden.webm", "a.Mp4", "clip.MOV", "link.mkv"}) expected.push_back(folder + f);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    // A missing folder is an error, not an empty list, so it can be told from a folder without
    // videos.
    EXPECT_THROW(scan_video_folder(dir.str() + "/nope", exts), fs::filesystem_error);
}

TEST(CliPlanning, TaskRecordHasTheThirtyOneKeysInOrder) {
    TaskPlan p;
    p.file_path = "in/clip.mov";
    p.output_folder = "out";
    p.model = "M";
    p.transpose = 2;
    p.fps30 = true;
    p.output_x = 1080;
    p.output_y = 1920;
    p.video_codec = "libx265";
    p.audio_samplerate = 44100;
    p.duration_s = 0.0;
    p.input_fps = 25.0;
    p.plan_frames = 0;
    p.plan_fps_used = 30;
    p.enable_filters = true;
    // The sample rate and the filter switch differ from the plan's on purpose, so the checks below
    // show which side wins.
    const json settings = {{"use_crf", true}, {"crf_value", 18.0}, {"preset", "slow"},
                           {"output_pix_fmt", "yuv420p"}, {"hwaccel_enabled", false}, {"include_audio", true},
                           {"audio_samplerate", 48000}, {"video_tag", ""}, {"encoder_override", ""},
                           {"video_filter", ""}, {"audio_filter", ""}, {"global_args", ""}, {"output_args", ""},
                           {"disable_rotation", false}, {"flip_180", false}, {"force_30fps", false},
                           {"filters", {{"enabled", false}, {"zoom", {{"enabled", false}}}}}};
    const json t = build_task(p, settings);
    std::vector<std::string> keys;
    // The ordered JSON type keeps insertion order, which makes the sequence of keys something that
    // can be checked.
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {
        "file_path", "output_folder_path", "model", "transpose", "rotate180", "fps", "scale_x", "scale_y",
        "output_x", "output_y", "video_codec", "audio_samplerate", "expected_output", "duration_s", "input_fps",
        "plan_frames", "plan_fps_used", "adv_use_crf", "adv_crf_value", "adv_preset", "adv_output_pix_fmt",
        "adv_hwaccel", "adv_include_audio", "adv_audio_samplerate", "adv_vtag", "adv_video_filter",
        "adv_audio_filter", "adv_global_args", "adv_output_args", "adv_encoder_override", "filters"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(t["expected_output"], "out/clip_QVR_encoded.mp4");
    EXPECT_EQ(t["transpose"], 2);
    EXPECT_EQ(t["fps"], 30);
    EXPECT_TRUE(t["scale_x"].is_null());
    // A zero duration must stay a float and a zero frame count an integer, so the types are
    // checked and not just the values.
    EXPECT_TRUE(t["duration_s"].is_number_float());
    EXPECT_TRUE(t["plan_frames"].is_number_integer());
    EXPECT_EQ(t["adv_audio_samplerate"], 44100);
    // Compared as text because JSON equality treats 18 and 18.0 as the same number.
    EXPECT_EQ(t["adv_crf_value"].dump(), "18.0");
    // The plan's switch replaces only the outer "enabled"; the nested zoom entry keeps its own
    // value.
    EXPECT_EQ(t["filters"].dump(), R"({"enabled":true,"zoom":{"enabled":false}})");
    EXPECT_EQ(settings["filters"]["enabled"], false);  // the settings record is left alone
    p.fps30 = false;
    p.transpose.reset();
    const json u = build_task(p, settings);
    // Options that are not set stay in the record as null instead of losing their key.
    EXPECT_TRUE(u["fps"].is_null());
    EXPECT_TRUE(u["transpose"].is_null());
}

}  // namespace
