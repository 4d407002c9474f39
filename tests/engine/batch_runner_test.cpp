// The Qt-free batch runner: its observer calls without any Qt object, and its stop
// token ending a real encode.
#include "engine/batch_runner.h"
#include "engine/ffmpeg_engine.h"
#include "engine_fakes.h"
#include "support/clips.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

class RecordingObserver : public OperationObserver, public EventLog {
public:
    void file_started(const std::string& f, int i, int n) override {
        add("file_started:" + f + ":" + std::to_string(i) + ":" + std::to_string(n));
    }
    void file_result(const std::string& f, int c) override { add("file_result:" + f + ":" + std::to_string(c)); }
    void encoder_selected(const std::string& e) override { add("encoder:" + e); }
    void target_fps_selected(double f) override { add("fps:" + ffmpegUtils::py_float_repr(f)); }
    void frame_plan(int n) override { add("plan:" + std::to_string(n)); }
    void frame_tick(int n) override {
        add("tick:" + std::to_string(n));
        if (on_tick) on_tick(n);
    }
    void progress(int p) override { add("progress:" + std::to_string(p)); }
    std::function<void(int)> on_tick;
};

json task_for(const std::string& in, const std::string& out_folder, const std::string& codec = "libx264") {
    return {{"file_path", in},          {"output_folder_path", out_folder},
            {"model", "QVR-Test"},      {"transpose", nullptr},
            {"rotate180", false},       {"fps", 30},
            {"output_x", 1080},         {"output_y", 1920},
            {"video_codec", codec},     {"audio_samplerate", 48000},
            {"adv_hwaccel", false},     {"adv_preset", "ultrafast"},
            {"filters", {{"enabled", false}}}};
}

TEST(BatchRunner, ReportsEveryStepToThePlainObserver) {
    FfmpegDir dir;
    TempDir out;
    write_fake_ffprobe(dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = progress_text();
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());

    RecordingObserver obs;
    BatchRunner runner({task_for("/in/clip.mp4", out.str()), json{{"file_path", "/in/b.mp4"}, {"output_x", "wide"}}}, obs);
    StdoutCapture cap;
    runner.run();
    EXPECT_EQ(obs.events(),
              (std::vector<std::string>{"file_started:/in/clip.mp4:0:2", "fps:30.0", "encoder:libx264", "plan:60",
                                        "tick:15", "progress:12", "tick:45", "progress:38", "tick:60", "progress:50",
                                        "progress:50", "file_result:/in/clip.mp4:0", "file_started:/in/b.mp4:1:2",
                                        "file_result:/in/b.mp4:-1", "progress:100"}));
    EXPECT_EQ(runner.current_process(), nullptr);
}

TEST(BatchRunner, StopAskedBeforeTheRunCallsNothing) {
    RecordingObserver obs;
    StopSource stop;
    stop.request_stop();
    BatchRunner runner({task_for("/in/a.mp4", "/out")}, obs, stop.get_token());
    runner.run();
    EXPECT_TRUE(obs.events().empty());
}

bool pid_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(BatchRunner, StopTokenEndsARealEncodeAndTheBatch) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    TempDir work;
    ClipSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.seconds = 10.0;
    fs::path clip = make_clip(spec, work.path() / "long.mp4");
    json slow = task_for(clip.string(), work.str(), "libx265");
    slow["adv_preset"] = "veryslow";
    slow["output_x"] = 640;
    slow["output_y"] = 360;

    RecordingObserver obs;
    StopSource stop;
    BatchRunner runner({slow, task_for(clip.string(), work.str())}, obs, stop.get_token());
    std::promise<int> first_tick;
    std::atomic<bool> told{false};
    obs.on_tick = [&](int) {
        if (!told.exchange(true)) first_tick.set_value(runner.current_process()->pid());
    };
    StdoutCapture cap;
    std::thread batch([&] { runner.run(); });
    auto ticked = first_tick.get_future();
    ASSERT_EQ(ticked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const int pid = ticked.get();
    auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();  // from another thread, as a window's button or a signal handler would
    batch.join();
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(spent, 3.0);  // terminate, at most 1.5 s, kill
    EXPECT_TRUE(pid_gone(pid));
    auto ev = obs.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "file_result:" + clip.string() + ":-1");
    for (const auto& e : ev) EXPECT_EQ(e.rfind("file_started:" + clip.string() + ":1", 0), std::string::npos) << e;
}

}  // namespace
