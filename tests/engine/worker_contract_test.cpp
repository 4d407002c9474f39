// What the batch runner and the single-file worker promise a user: the task's own
// quality only when it asks for it, the hardware wish reaching the encoder choice, no
// figures and no success once a stop is asked, and a stop that ends the running child.
#include "engine/batch_runner.h"
#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "engine/worker_thread.h"
#include "engine_fakes.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;

namespace {

// Takes the runner's two callbacks and turns them into text in one shared list, so a single
// comparison checks contents, order and absence together. A finished file reads
// "file_result:/in/a.mp4:0", the last number being its result code.
class Calls : public OperationObserver, public EventLog {
public:
    void file_result(const std::string& f, int c) override { add("file_result:" + f + ":" + std::to_string(c)); }
    void progress(int p) override { add("progress:" + std::to_string(p)); }
};

// The two quality keys are left out here, so a test that cares about them adds them to the
// returned object. The filters are switched off and the software codec is named, which keeps what
// varies in the test's own hands.
json task_for(const std::string& in, const std::string& out_folder) {
    return {{"file_path", in},          {"output_folder_path", out_folder},
            {"model", "QVR-Test"},      {"transpose", nullptr},
            {"rotate180", false},       {"fps", nullptr},
            {"output_x", 1080},         {"output_y", 1920},
            {"video_codec", "libx264"}, {"audio_samplerate", 48000},
            {"adv_hwaccel", false},     {"adv_preset", "ultrafast"},
            {"filters", {{"enabled", false}}}};
}

// The value that follows `flag` in the encode's argument list ("" when absent).
std::string value_after(const std::vector<std::string>& call, const std::string& flag) {
    // Takes the first occurrence of the flag. A flag that stands last has no value and also gives
    // "", so the end is checked twice before the iterator is moved on and read.
    auto it = std::find(call.begin(), call.end(), flag);
    return it == call.end() || it + 1 == call.end() ? std::string() : *(it + 1);
}

// The encode calls of a fake ffmpeg (listings and hardware trials left out).
std::vector<std::vector<std::string>> encode_calls(const FfmpegDir& dir) {
    // Keeps the order of the recorded calls, so calls[0] is the first encode once the count has
    // been asserted.
    std::vector<std::vector<std::string>> out;
    for (const auto& c : dir.calls("ffmpeg"))
        if (std::find(c.begin(), c.end(), "-progress") != c.end()) out.push_back(c);
    return out;
}

// ASSERT_TRUE leaves this helper and not the calling test, so after a timeout the caller still
// goes on to its own checks. The helper must return void for the macro to compile.
void run_batch(const json& tasks) {
    BatchWorkerThread w(tasks);
    StdoutCapture quiet;
    w.start();
    ASSERT_TRUE(w.wait(QDeadlineTimer(60000)));
}

TEST(BatchContract, TaskQualityValueOnlyWhenTheTaskUsesIt) {
    struct Case {
        json use_crf;
        json crf;
        const char* expected;
    };
    // The pairs cross the switch with the value. A quality of 30 counts while the switch is on and
    // gives way to 18 when it is off, and a wanted 0 must come out as "0" instead of being taken
    // for unset.
    for (const Case& c : {Case{true, 30, "30"}, Case{false, 30, "18"}, Case{false, 0, "18"}, Case{true, 0, "0"}}) {
        SCOPED_TRACE(c.use_crf.dump() + " " + c.crf.dump());
        // A fresh directory for each case keeps the recorded calls apart; with a shared one the
        // second case would find two encodes and miss the count of one.
        FfmpegDir dir;
        TempDir out;
        write_fake_ffprobe(dir, ProbeSpec{});
        FakeTool ff;
        ff.stdout_text = "progress=end\n";
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        json t = task_for("/in/clip.mp4", out.str());
        t["adv_use_crf"] = c.use_crf;
        t["adv_crf_value"] = c.crf;
        run_batch(json::array({t}));
        const auto calls = encode_calls(dir);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(value_after(calls[0], "-crf"), c.expected);
    }
}

TEST(BatchContract, HardwareWishOfTheTaskReachesTheEncodingContext) {
    for (bool wish : {true, false}) {
        SCOPED_TRACE(wish);
        FfmpegDir dir;
        TempDir out;
        write_fake_ffprobe(dir, ProbeSpec{});
        FakeTool ff;
        // Both encoders and the cuda decoder are on offer in both rounds, so the task's wish is
        // the sole difference. With it, h264_nvenc replaces the libx264 that the task names.
        ff.encoders = encoders_listing({"libx264", "h264_nvenc"}, {"aac"});
        ff.hwaccels = hwaccels_listing({"cuda"});
        ff.stdout_text = "progress=end\n";
        dir.fake_ffmpeg(ff);  // every trial succeeds: the hardware opens
        FfmpegDirScope scope(dir.path());
        json t = task_for("/in/clip.mp4", out.str());
        t["adv_hwaccel"] = wish;
        run_batch(json::array({t}));
        const auto calls = encode_calls(dir);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(value_after(calls[0], "-vcodec"), wish ? "h264_nvenc" : "libx264");
        EXPECT_EQ(value_after(calls[0], "-hwaccel"), wish ? "cuda" : "");
    }
}

TEST(BatchContract, NoFiguresOnceAStopIsAsked) {
    StopSource source;
    Calls calls;
    // The runner gets no tasks because the test calls its callbacks directly, without running a
    // batch.
    BatchRunner runner({}, calls, source.get_token());
    // Half of the first of two files is a quarter of the batch, hence 25. The two later figures
    // come after the stop and must leave no event at all.
    runner.on_pct(50, 0, 2);
    source.request_stop();
    runner.on_pct(60, 0, 2);
    runner.on_pct(99, 1, 2);
    EXPECT_EQ(calls.events(), (std::vector<std::string>{"progress:25"}));
}

TEST(BatchContract, StopSeenAfterASuccessfulEncodeFailsTheFileAndEndsTheBatch) {
    StopSource source;
    Calls calls;
    BatchRunner runner({}, calls, source.get_token());
    BatchRunner::Prepared file;
    file.params.file_path = "/in/a.mp4";
    file.base = "a.mp4";
    file.outfile = "/out/a_QVR_encoded.mp4";
    // Code 0 for the first of two files gives progress 50, then its result, and true lets the
    // batch go on.
    EXPECT_TRUE(runner.report(file, 0, 2, 0));
    source.request_stop();
    file.params.file_path = "/in/b.mp4";
    // The same code 0 is now turned into -1 because the stop was asked first. No progress of 100
    // is sent, and false ends the batch.
    EXPECT_FALSE(runner.report(file, 1, 2, 0));
    EXPECT_EQ(calls.events(), (std::vector<std::string>{"progress:50", "file_result:/in/a.mp4:0",
                                                      "file_result:/in/b.mp4:-1"}));
}

TEST(WorkerContract, StopEndsTheRunningChild) {
    FfmpegDir dir;
    TempDir out;
    write_fake_ffprobe(dir, ProbeSpec{});
    FakeTool ff;
    ff.encoders = encoders_listing({"libx265"}, {"aac"});
    ff.stdout_text = "frame=1\nprogress=continue\n";
    ff.hang = true;  // the encode never ends by itself
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());
    WorkerThread w("/in/clip.mp4", out.str(), "QVR-Test", nullptr, false, nullptr, nullptr, nullptr, 1080, 1920,
                   "libx265", 48000);
    // Starts at 1, which is neither success nor the expected -1, so a signal that never comes is
    // noticed. It is atomic because the lambda has no context object and therefore runs on the
    // thread that emits.
    std::atomic<int> result{1};
    QObject::connect(&w, &WorkerThread::result_ready, [&](int c) { result = c; });
    StdoutCapture quiet;
    w.start();
    int pid = -1;
    // Polls for up to about 10 seconds (1000 turns of 10 ms) until the worker shows a child.
    // Stopping earlier could end the run before there is a child to end.
    for (int i = 0; i < 1000 && pid < 0; ++i) {
        if (auto p = w.process()) pid = p->pid();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    const auto t0 = std::chrono::steady_clock::now();
    w.stop();
    const bool ended = w.wait(QDeadlineTimer(10000));
    if (!ended) ::kill(pid, SIGKILL);  // never leave the child behind a failed check
    ASSERT_TRUE(ended);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    EXPECT_EQ(result.load(), -1);
    // Signal 0 delivers nothing and just asks whether the process exists. ESRCH means that the
    // child has been reaped as well as ended, since a zombie would still be found.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH);
}

}  // namespace
