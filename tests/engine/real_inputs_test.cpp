// Real encodes of inputs that tripped the program up: a raw stream without a known
// duration, and file names that ffmpeg would read as an option or a protocol, given as
// single files and inside relative folders.
#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/real_ffmpeg_test.h"
#include "support/temp_dir.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

json task(const std::string& in, const std::string& out_folder) {
    return {{"file_path", in},          {"output_folder_path", out_folder},
            {"model", "QVR-Test"},      {"transpose", nullptr},
            {"rotate180", false},       {"fps", nullptr},
            {"output_x", 96},           {"output_y", 64},
            {"video_codec", "libx264"}, {"audio_samplerate", 48000},
            {"adv_hwaccel", false},     {"adv_preset", "ultrafast"},
            {"filters", {{"enabled", false}}}};
}

std::vector<std::pair<std::string, int>> run_batch(const json& tasks, std::string* console = nullptr) {
    std::vector<std::pair<std::string, int>> results;
    std::mutex m;
    BatchWorkerThread w(tasks);
    QObject::connect(&w, &BatchWorkerThread::file_result, [&](const QString& f, int c) {
        std::lock_guard<std::mutex> lk(m);
        results.emplace_back(f.toStdString(), c);
    });
    StdoutCapture cap;
    w.start();
    EXPECT_TRUE(w.wait(QDeadlineTimer(120000)));
    if (console) *console = cap.text();
    return results;
}

class RealInputs : public RealFfmpegTest {};

// No probed duration and no sound: the silent track ends with the 1.6 s of video,
// not after a minute.
TEST_F(RealInputs, RawStreamWithoutDurationEndsWithItsVideo) {
    const fs::path raw = work_ / "camera.h264";
    run_tool({kSystemFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=1.6", "-c:v",
            "libx264", "-preset", "ultrafast", "-f", "h264", raw.string()});
    {
        StdoutCapture quiet;
        auto [stream, duration] = ffmpegUtils::_ffprobe_video_info(raw.string());
        ASSERT_TRUE(stream);
        ASSERT_FALSE(duration.has_value()) << "the raw stream was meant to have no duration";
    }
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    std::string console;
    const auto results = run_batch(json::array({task(raw.string(), out.string())}), &console);
    ASSERT_EQ(results, (std::vector<std::pair<std::string, int>>{{raw.string(), 0}})) << console;
    const auto [video_s, audio_s] = stream_durations(out / "camera_QVR_encoded.mp4");
    EXPECT_NEAR(video_s, 1.6, 0.1);
    EXPECT_GT(audio_s, 1.0) << "the silent track is missing";
    EXPECT_LT(audio_s, video_s + 0.15);
}

// A leading "-" reads as an option, a ":" before the first "/" as a protocol: such
// names, alone and inside relative folders, are encoded like any other; the results
// carry the names as given.
TEST_F(RealInputs, OptionAndProtocolLookingNamesAreEncodedAsFiles) {
    CurrentDirScope here(work_.path());
    const std::vector<std::string> inputs = {"-dash-start.mp4", "clip:take1.mp4", "Trip: Paris/-dash-start.mp4",
                                             "Trip: Paris/clip:take1.mp4", "-rushes/plain.mp4"};
    ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 0.4;
    for (const auto& in : inputs) make_clip(spec, work_ / in);
    fs::create_directories(work_ / "Trip: Paris" / "out");
    fs::create_directories(work_ / "-rushes" / "out");
    json tasks = json::array();
    for (const auto& in : inputs) {
        const std::string folder = in.find('/') == std::string::npos ? "" : in.substr(0, in.find('/')) + "/out";
        tasks.push_back(task(in, folder));
    }
    std::string console;
    const auto results = run_batch(tasks, &console);
    std::vector<std::pair<std::string, int>> expected;
    for (const auto& in : inputs) expected.emplace_back(in, 0);
    EXPECT_EQ(results, expected) << console;
    for (const fs::path out : {fs::path("-dash-start_QVR_encoded.mp4"), fs::path("clip:take1_QVR_encoded.mp4"),
                               fs::path("Trip: Paris/out/-dash-start_QVR_encoded.mp4"),
                               fs::path("Trip: Paris/out/clip:take1_QVR_encoded.mp4"),
                               fs::path("-rushes/out/plain_QVR_encoded.mp4")}) {
        EXPECT_GT(stream_durations(work_ / out).first, 0.2) << out;
    }
    EXPECT_EQ(console.find("ffprobe error"), std::string::npos) << console;
}

}  // namespace
