/*
 * Drives the Qt batch worker through JSON task lists and checks the signals it emits, the ffmpeg
 * command lines it builds and what it leaves on disk. Where a test needs tools, it puts fake
 * ffprobe and ffmpeg scripts in a temporary folder and makes that folder current for its scope. A
 * recorder is then attached, the thread is run to its end, and only afterwards are the events,
 * console lines and recorded calls compared. The recorder has to be connected before the start, or
 * the first signals are missed. The stop tests act while the batch is under way, and the last test
 * calls the percentage methods directly without starting a thread.
 */
#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "engine_fakes.h"
#include "toolchain/process.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <filesystem>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Records every signal of a worker, in emission order, from whatever thread emits it.
class Recorder : public test::EventLog {
public:
    // The lambdas are connected without a receiver object, so each runs directly on the emitting
    // thread and needs no event loop. They capture this and are not disconnected here, so the
    // recorder has to stay alive for as long as the worker can still emit.
    explicit Recorder(BatchWorkerThread& w) {
        QObject::connect(&w, &BatchWorkerThread::progress_updated, [this](int p) { add("progress:" + std::to_string(p)); });
        QObject::connect(&w, &BatchWorkerThread::file_started, [this](const QString& f, int i, int n) {
            add("file_started:" + f.toStdString() + ":" + std::to_string(i) + ":" + std::to_string(n));
        });
        QObject::connect(&w, &BatchWorkerThread::file_result, [this](const QString& f, int c) {
            add("file_result:" + f.toStdString() + ":" + std::to_string(c));
        });
        QObject::connect(&w, &BatchWorkerThread::encoder_selected,
                         [this](const QString& e) { add("encoder:" + e.toStdString()); });
        // The Python-style float text gives "fps:30.0", where std::to_string would give
        // "fps:30.000000" and break the expected lists.
        QObject::connect(&w, &BatchWorkerThread::target_fps_selected,
                         [this](double f) { add("fps:" + ffmpegUtils::py_float_repr(f)); });
        QObject::connect(&w, &BatchWorkerThread::frame_plan, [this](int n) { add("plan:" + std::to_string(n)); });
        QObject::connect(&w, &BatchWorkerThread::frame_tick, [this](int n) { add("tick:" + std::to_string(n)); });
    }
};

// A task with filters off and a software encoder, so what a test changes afterwards is the only
// unusual thing in it. The input paths need not exist when ffprobe and ffmpeg are fakes.
json task_for(const std::string& in, const std::string& out_folder) {
    return {{"file_path", in},         {"output_folder_path", out_folder},
            {"model", "QVR-Test"},     {"transpose", nullptr},
            {"rotate180", false},      {"fps", 30},
            {"output_x", 1080},        {"output_y", 1920},
            {"video_codec", "libx264"}, {"audio_samplerate", 48000},
            {"adv_hwaccel", false},    {"adv_preset", "ultrafast"},
            {"filters", {{"enabled", false}}}};
}

// Waits at most 60 s. A failed ASSERT here leaves only this helper, so the calling test carries on
// with its own checks.
void run_to_end(BatchWorkerThread& w) {
    w.start();
    ASSERT_TRUE(w.wait(QDeadlineTimer(60000)));
}

// Declared first in a test, so it is destroyed last: the scope that points at dir ends while the
// folder still exists.
struct Fixture {
    FfmpegDir dir;
    TempDir out;
};

// The plan is 60 frames, so ticks 15, 45 and 60 give 25, 75 and 100 percent. The last is held at
// 99, because 100 is announced only once the file is finished, just before its result.
TEST(BatchWorker, SuccessSignalSequence) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = progress_text();
    f.dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(f.dir.path());

    BatchWorkerThread w(json::array({task_for("/in/clip.mp4", f.out.str())}));
    Recorder rec(w);
    // Counts the results independently of the recorder, so a second emission would show up here
    // too.
    QSignalSpy results(&w, &BatchWorkerThread::file_result);
    StdoutCapture cap;
    run_to_end(w);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"file_started:/in/clip.mp4:0:1", "fps:30.0", "encoder:libx264",
                                                      "plan:60", "tick:15", "progress:25", "tick:45", "progress:75",
                                                      "tick:60", "progress:99", "progress:100",
                                                      "file_result:/in/clip.mp4:0"}));
    EXPECT_EQ(results.count(), 1);
    EXPECT_EQ(w.current_process(), nullptr);
    // The child got the planned command line.
    auto calls = f.dir.calls("ffmpeg");
    ASSERT_EQ(calls.size(), 1u);
    const auto& argv = calls[0];
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 1], "-y");
    // It wrote a hidden file beside the output, which then took the output's name.
    auto written = std::find_if(argv.begin(), argv.end(), [&](const std::string& a) {
        // The leading dot and the unique part between the stem and ".mp4" mark the temporary name.
        // The size check keeps substr from starting before the beginning of a short argument.
        return a.rfind(f.out.str() + "/.clip_QVR_encoded.", 0) == 0 && a.size() > 4 && a.substr(a.size() - 4) == ".mp4";
    });
    EXPECT_NE(written, argv.end());
    EXPECT_EQ(read_file(f.out.path() / "clip_QVR_encoded.mp4"), minimal_mp4("fake encode\n"));
    // Exactly one entry remains, so the hidden file was renamed rather than copied and nothing
    // else was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.out.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(contains_line(cap.lines(), "[filters][clip.mp4] Filter processing: Filters disabled in configuration"));
}

// An ffmpeg that ran and failed ends the event list with the file's result and no progress after
// it. A file that fails by an exception does get a progress figure, as the missing ffmpeg test
// below shows.
TEST(BatchWorker, NonZeroExitReportsFailureWithoutBatchFigure) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});
    FakeTool ff;
    ff.stderr_text = "Unknown encoder 'libx264'\n";
    ff.exit_code = 1;
    f.dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(f.dir.path());

    BatchWorkerThread w(json::array({task_for("/in/clip.mp4", f.out.str())}));
    Recorder rec(w);
    StdoutCapture cap;
    run_to_end(w);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"file_started:/in/clip.mp4:0:1", "fps:30.0", "encoder:libx264",
                                                      "plan:60", "file_result:/in/clip.mp4:-1"}));
    auto lines = cap.lines();
    EXPECT_TRUE(contains_line(lines, "[ffmpeg-stderr] Unknown encoder 'libx264'"));
    EXPECT_TRUE(contains_line(lines, "[hw][clip.mp4] ffmpeg exited with non-zero code"));
}

// Three files fail before any encode, and each still counts towards the batch: 1 of 3 gives 33, 2
// of 3 gives 67 and 3 of 3 gives 100. Here the progress follows the result, the reverse of the
// order on success.
TEST(BatchWorker, PreparationFailuresFailTheFileAndTheBatchGoesOn) {
    Fixture f;
    ProbeSpec probe;
    probe.video = false;  // audio only: no context
    write_fake_ffprobe(f.dir, probe);
    FfmpegDirScope scope(f.dir.path());

    json bad_task = task_for("/in/b.mp4", f.out.str());
    bad_task["output_x"] = "wide";  // the task's parameters cannot be made
    BatchWorkerThread w(json::array({task_for("/in/a.mp4", f.out.str()), bad_task, task_for("/in/c.mp4", f.out.str())}));
    Recorder rec(w);
    StdoutCapture cap;
    run_to_end(w);
    EXPECT_EQ(rec.events(),
              (std::vector<std::string>{"file_started:/in/a.mp4:0:3", "file_result:/in/a.mp4:-1", "progress:33",
                                        "file_started:/in/b.mp4:1:3", "file_result:/in/b.mp4:-1", "progress:67",
                                        "file_started:/in/c.mp4:2:3", "file_result:/in/c.mp4:-1", "progress:100"}));
    // Only the start of the line is compared, since what follows is the text of the exception
    // itself.
    bool logged = false;
    for (const auto& l : cap.lines())
        if (l.rfind("[hw][b.mp4] batch exception: ", 0) == 0) logged = true;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(f.dir.calls("ffmpeg").empty());
}

// The rate, encoder and frame plan are announced before ffmpeg is needed, so they appear even
// though the launch then fails. The failure is handled as an exception of this file, which is why
// progress:100 follows.
TEST(BatchWorker, MissingFfmpegIsAnErrorOfTheFile) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});  // no ffmpeg in the directory
    FfmpegDirScope scope(f.dir.path());
    BatchWorkerThread w(json::array({task_for("/in/a.mp4", f.out.str())}));
    Recorder rec(w);
    StdoutCapture cap;
    run_to_end(w);
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"file_started:/in/a.mp4:0:1", "fps:30.0", "encoder:libx264",
                                                      "plan:60", "file_result:/in/a.mp4:-1", "progress:100"}));
    bool logged = false;
    for (const auto& l : cap.lines())
        if (l.rfind("[hw][a.mp4] batch exception: ", 0) == 0) logged = true;
    EXPECT_TRUE(logged);
}

TEST(BatchWorker, EmptyBatchAndStopBeforeStartEmitNothing) {
    {
        BatchWorkerThread w(json::array());
        Recorder rec(w);
        run_to_end(w);
        EXPECT_TRUE(rec.events().empty());
    }
    {
        BatchWorkerThread w(json::array({task_for("/in/a.mp4", "/tmp")}));
        Recorder rec(w);
        // A stop asked before start() has to be remembered: if starting cleared it, file_started
        // would be recorded.
        w.stop();
        run_to_end(w);
        EXPECT_TRUE(rec.events().empty());
    }
}

// Two different sources, clip.mp4 and clip.mov, map to the same clip_QVR_encoded.mp4. The second
// is refused before its encode, so ffmpeg is called once and the first result stands.
TEST(BatchWorker, LaterTaskNeverOverwritesAnEarlierOutput) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = "progress=end\n";
    f.dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(f.dir.path());
    // The trailing slash makes the folder text differ from the first task's, so comparing the raw
    // strings would miss the clash.
    json second = task_for("/in/other/clip.mov", f.out.str() + "/");
    BatchWorkerThread w(json::array({task_for("/in/clip.mp4", f.out.str()), second}));
    Recorder rec(w);
    StdoutCapture cap;
    run_to_end(w);
    auto ev = rec.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[ev.size() - 2], "file_result:/in/other/clip.mov:-1");
    EXPECT_EQ(ev.back(), "progress:100");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "file_result:/in/clip.mp4:0"), ev.end());
    EXPECT_EQ(f.dir.calls("ffmpeg").size(), 1u);
    const std::string expected = "[hw][clip.mov] batch exception: Output " + f.out.str() +
                                 "/clip_QVR_encoded.mp4 was already written for /in/clip.mp4 in this batch; "
                                 "not overwriting it with the encode of /in/other/clip.mov";
    EXPECT_TRUE(contains_line(cap.lines(), expected)) << cap.text();
}

TEST(BatchWorker, GlobalArgsAreSplitAtWhiteSpace) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = "progress=end\n";
    f.dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(f.dir.path());
    json t = task_for("/in/clip.mp4", f.out.str());
    // Leading, repeated and trailing blanks must not turn into empty arguments, which ffmpeg would
    // take as file names.
    t["adv_global_args"] = "  -threads    2 ";
    BatchWorkerThread w(json::array({t}));
    run_to_end(w);
    auto calls = f.dir.calls("ffmpeg");
    ASSERT_EQ(calls.size(), 1u);
    // Before the first input, where ffmpeg takes them; the fixed globals stay at the end.
    ASSERT_GE(calls[0].size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 3),
              (std::vector<std::string>{"-threads", "2", "-i"}));
    std::vector<std::string> tail(calls[0].end() - 6, calls[0].end());
    EXPECT_EQ(tail, (std::vector<std::string>{"-progress", "pipe:1", "-nostats", "-loglevel", "error", "-y"}));
}

TEST(BatchWorker, QualityValueZeroIsKept) {
    struct Case {
        json value;
        const char* crf;
    };
    // Zero is a real quality value and must not be mistaken for "not set": only null falls back to
    // 18. Fractions are rounded to a whole number, so 23.5 becomes 24.
    const Case cases[] = {{0, "0"}, {0.0, "0"}, {nullptr, "18"}, {23.5, "24"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // A new folder for each case keeps the recorded calls apart, so exactly one call is
        // expected each time.
        Fixture f;
        write_fake_ffprobe(f.dir, ProbeSpec{});
        FakeTool ff;
        ff.stdout_text = "progress=end\n";
        f.dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(f.dir.path());
        json t = task_for("/in/clip.mp4", f.out.str());
        t["adv_crf_value"] = c.value;
        BatchWorkerThread w(json::array({t}));
        run_to_end(w);
        auto calls = f.dir.calls("ffmpeg");
        ASSERT_EQ(calls.size(), 1u);
        auto it = std::find(calls[0].begin(), calls[0].end(), "-crf");
        ASSERT_NE(it, calls[0].end());
        EXPECT_EQ(*(it + 1), c.crf);
    }
}

// Signal 0 delivers nothing and only tests whether the process exists. A zombie still exists, so
// true means the child has ended and has also been reaped.
bool pid_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The child prints one tick, then hangs and ignores SIGTERM, so only the kill can end it. The
// second task is there to show that a stop ends the whole batch and not just the current file.
TEST(BatchWorker, StopDuringEncodeEndsAStubbornChild) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = "frame=15\nout_time_ms=500000\nprogress=continue\n";
    ff.hang = true;
    ff.ignore_term = true;
    f.dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(f.dir.path());

    BatchWorkerThread w(json::array({task_for("/in/a.mp4", f.out.str()), task_for("/in/b.mp4", f.out.str())}));
    Recorder rec(w);
    // Written on the worker's thread by the tick handler and read by the test's thread, hence
    // atomic. -1 means that no tick has come yet.
    std::atomic<int> pid{-1};
    QObject::connect(&w, &BatchWorkerThread::frame_tick, [&](int) {
        if (auto p = w.current_process()) pid = p->pid();
    });
    StdoutCapture cap;
    w.start();
    // Polls for up to 400 times 10 ms, about 4 s, so that the stop comes while the child is known
    // to be running.
    for (int i = 0; i < 400 && pid.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(pid.load(), 0);
    auto t0 = std::chrono::steady_clock::now();
    w.stop();  // terminate is ignored: killed after 1.5 s
    double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(w.wait(QDeadlineTimer(10000)));
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower limit, a little under 1.5 s for timing slack, shows that stop() itself waits out
    // the grace period before the kill instead of returning at once.
    EXPECT_GE(stop_s, 1.4);
    EXPECT_LT(stop_s, 3.0);
    EXPECT_LT(total_s, 4.0);
    EXPECT_TRUE(pid_gone(pid.load()));
    auto ev = rec.events();
    EXPECT_EQ(ev.back(), "file_result:/in/a.mp4:-1");
    for (const auto& e : ev) EXPECT_NE(e, "file_started:/in/b.mp4:1:2");
}

// With no child to signal yet, the request has to be kept and applied later in the run. If it were
// lost, the hanging ffmpeg would hold the thread until the 60 s wait ran out. The announced file
// still gets its result, -1.
TEST(BatchWorker, StopBeforeTheLaunchEndsTheChildAtOnce) {
    Fixture f;
    write_fake_ffprobe(f.dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = "frame=1\n";
    ff.hang = true;
    f.dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(f.dir.path());

    BatchWorkerThread w(json::array({task_for("/in/a.mp4", f.out.str())}));
    Recorder rec(w);
    // Asked on the worker's thread right after the announcement, before any child exists.
    QObject::connect(&w, &BatchWorkerThread::file_started, [&](const QString&, int, int) { w.stop(); });
    auto t0 = std::chrono::steady_clock::now();
    run_to_end(w);
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(total_s, 3.0);
    auto ev = rec.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "file_result:/in/a.mp4:-1");
}

// The arguments of _on_pct are the file's percentage, its index from 0 and the number of files.
// The figure is (index * 100 + percentage) / files, so 1 percent of the second of two files is 101
// / 2 = 50.5. Halves go to the even number, giving 50 here and 0 for 0.5.
TEST(BatchWorker, CombinedPercentages) {
    BatchWorkerThread w(json::array());
    std::vector<int> got;
    QObject::connect(&w, &BatchWorkerThread::progress_updated, [&](int p) { got.push_back(p); });
    w._on_pct(1, 0, 2);   // 0.5 -> 0
    w._on_pct(1, 1, 2);   // 50.5 -> 50
    w._on_pct(99, 0, 1);  // stays below 100
    // Takes the number of files done and the total: 33.3 becomes 33 and 66.7 becomes 67.
    w._emit_combined_progress(1, 3);
    w._emit_combined_progress(2, 3);
    w._emit_combined_progress(3, 3);
    // A total of zero must emit nothing, which also avoids a division by zero.
    w._emit_combined_progress(1, 0);  // nothing
    EXPECT_EQ(got, (std::vector<int>{0, 50, 99, 33, 67, 100}));
}

}  // namespace
