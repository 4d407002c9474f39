// The Qt-free batch runner: its observer calls without any Qt object, its stop token
// ending a real encode, and the next file's probes running while a file encodes.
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
#include <fstream>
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

// ---- the next file's probes -----------------------------------------------------------

// An ffprobe that notes each run in `events` ("probe video b.mp4", "probe audio b.mp4")
// with its pid in "<name>.pids", then answers: a 30 fps portrait stream of 2 s for
// a.mp4 (with sound) and of 4 s for the others: the audio probe of b.mp4 fails with
// "no sound in b.mp4", that of c.mp4 lists no audio stream. With `hang_b`, the probes
// of b.mp4 never answer.
void write_noting_ffprobe(FfmpegDir& dir, bool hang_b) {
    const std::string d = dir.str();
    dir.write_script("ffprobe",
                     "for a; do last=$a; done\n"
                     "name=${last##*/}; kind=video; prev=''\n"
                     "for a in \"$@\"; do if [ \"$prev\" = -select_streams ] && [ \"$a\" = a ]; then kind=audio; fi; "
                     "prev=$a; done\n"
                     "echo \"probe $kind $name\" >> '" + d + "/events'\n"
                     "echo $$ >> '" + d + "/'\"$name.pids\"\n" +
                     (hang_b ? "[ \"$name\" = b.mp4 ] && exec sleep 3600\n" : "") +
                     "case $name in a.mp4) dur=2.0;; *) dur=4.0;; esac\n"
                     "if [ $kind = audio ]; then\n"
                     "  if [ $name = b.mp4 ]; then echo \"no sound in $name\" >&2; exit 1; fi\n"
                     "  if [ $name = c.mp4 ]; then echo '{\"streams\": [], \"format\": {}}'; exit 0; fi\n"
                     "  echo '{\"streams\": [{\"index\": 1, \"codec_type\": \"audio\"}]}'\n"
                     "else\n"
                     "  echo '{\"streams\": [{\"index\": 0, \"codec_type\": \"video\", \"width\": 1080, \"height\": 1920, "
                     "\"r_frame_rate\": \"30/1\", \"avg_frame_rate\": \"30/1\", \"duration\": \"'$dur'\"}], \"format\": {}}'\n"
                     "fi\n");
}

// Shell code for the fake ffmpeg: while it encodes a.mp4 it waits until both probes of
// b.mp4 have started (20 s at most; then it fails the encode), and notes "encode-end
// <input>" in `events` before it ends.
std::string wait_for_b_probes(const FfmpegDir& dir) {
    const std::string d = dir.str();
    return "case \"$*\" in *'-i /in/a.mp4 '*)\n"
           "  i=0\n"
           "  while [ \"$(cat '" + d + "/b.mp4.pids' 2>/dev/null | wc -l)\" -lt 2 ]; do\n"
           "    i=$((i+1)); if [ $i -gt 400 ]; then echo 'b.mp4 was not probed during this encode' >&2; exit 1; fi\n"
           "    sleep 0.05\n"
           "  done;;\n"
           "esac\n"
           "for a; do case $a in -i) next=1;; *) [ -n \"$next\" ] && input=${a##*/}; next='';; esac; done\n"
           "echo \"encode-end $input\" >> '" + d + "/events'\n";
}

std::vector<int> pids_of(const FfmpegDir& dir, const std::string& name) {
    std::vector<int> out;
    std::ifstream in(dir / (name + ".pids"));
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
}

std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

std::size_t index_with_prefix(const std::vector<std::string>& lines, const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

TEST(BatchRunner, TheNextFilesProbesRunWhileAFileEncodesAndAnswerInItsTurn) {
    FfmpegDir dir;
    TempDir out;
    write_noting_ffprobe(dir, false);
    FakeTool ff;
    ff.stdout_text = progress_text();
    ff.extra_sh = wait_for_b_probes(dir);
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());

    RecordingObserver obs;
    BatchRunner runner(
        {task_for("/in/a.mp4", out.str()), task_for("/in/b.mp4", out.str()), task_for("/in/c.mp4", out.str())}, obs);
    StdoutCapture cap;
    runner.run();
    const std::vector<std::string> console = cap.lines();
    const std::string text = cap.text();

    // The encode of a.mp4 ended only once both probes of b.mp4 had started.
    const std::vector<std::string> events = lines_of(read_file(dir / "events"));
    const std::size_t a_end = index_of(events, "encode-end a.mp4");
    ASSERT_LT(a_end, events.size()) << read_file(dir / "events") << text;
    EXPECT_LT(index_of(events, "probe video b.mp4"), a_end) << read_file(dir / "events");
    EXPECT_LT(index_of(events, "probe audio b.mp4"), a_end) << read_file(dir / "events");
    // Each probe ran its own ffprobe, once.
    EXPECT_EQ(pids_of(dir, "a.mp4").size(), 2u);
    EXPECT_EQ(pids_of(dir, "b.mp4").size(), 2u);
    EXPECT_EQ(pids_of(dir, "c.mp4").size(), 2u);

    // Each file got its own answers: 2 s with sound; 4 s whose sound could not be
    // checked (never encoded); 4 s without sound.
    const auto ev = obs.events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "plan:60"), 1) << text;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "plan:120"), 2) << text;
    EXPECT_LT(index_of(ev, "plan:60"), index_of(ev, "file_started:/in/b.mp4:1:3"));
    EXPECT_GT(index_of(ev, "plan:120"), index_of(ev, "file_started:/in/b.mp4:1:3"));
    EXPECT_LT(index_of(ev, "file_result:/in/b.mp4:-1"), index_of(ev, "file_started:/in/c.mp4:2:3")) << text;
    EXPECT_EQ(ev.back(), "file_result:/in/c.mp4:0") << text;
    const std::size_t a_cmd = index_with_prefix(console, "[ffmpeg-cmd] ");
    const std::size_t c_cmd = index_with_prefix(console, "[ffmpeg-cmd] ", a_cmd + 1);
    ASSERT_LT(c_cmd, console.size()) << text;
    EXPECT_EQ(index_with_prefix(console, "[ffmpeg-cmd] ", c_cmd + 1), console.size()) << text;
    EXPECT_NE(console[a_cmd].find("-i /in/a.mp4"), std::string::npos) << console[a_cmd];
    EXPECT_NE(console[a_cmd].find("aresample"), std::string::npos) << console[a_cmd];
    EXPECT_NE(console[c_cmd].find("-i /in/c.mp4"), std::string::npos) << console[c_cmd];
    EXPECT_NE(console[c_cmd].find("anullsrc"), std::string::npos) << console[c_cmd];
    EXPECT_NE(console[c_cmd].find("-t 4.0"), std::string::npos) << console[c_cmd];

    // b.mp4's probe lines are printed in its own turn: after its filter line, before the
    // line that fails it.
    const std::size_t b_filters = index_with_prefix(console, "[filters][b.mp4] ");
    const std::size_t b_error = index_of(console, "[ffprobe] Error checking audio for b.mp4");
    const std::size_t b_failed = index_of(console, "[hw][b.mp4] No output written to " +
                                                       (out.path() / "b_QVR_encoded.mp4").string() +
                                                       ": could not check the audio of b.mp4: ffprobe exited with "
                                                       "status 1: no sound in b.mp4");
    const std::size_t c_filters = index_with_prefix(console, "[filters][c.mp4] ");
    EXPECT_LT(a_cmd, b_filters) << text;
    EXPECT_LT(b_filters, b_error) << text;
    EXPECT_LT(b_error, b_failed) << text;
    EXPECT_LT(b_failed, c_filters) << text;
    // The lines below are read by index: each one must be there.
    ASSERT_LT(b_error + 1, console.size()) << text;
    EXPECT_EQ(console[b_error + 1], "[ffprobe] stderr: no sound in b.mp4") << text;
    // What starting a file's probes printed comes in its turn too, as much as a.mp4's did in its own.
    auto lookups_between = [&](std::size_t from, std::size_t to) -> long {
        if (from > to || to > console.size()) return -1;  // the lines are not in this order
        return std::count(console.begin() + static_cast<long>(from), console.begin() + static_cast<long>(to),
                          "[LOGGING] get_ffmpeg_path() called");
    };
    const std::size_t a_filters = index_with_prefix(console, "[filters][a.mp4] ");
    ASSERT_LT(a_filters, a_cmd) << text;
    ASSERT_LT(b_filters, console.size()) << text;
    ASSERT_LT(c_filters, c_cmd) << text;
    EXPECT_GT(lookups_between(a_filters, a_cmd), 0) << text;
    EXPECT_EQ(lookups_between(a_filters, a_cmd), lookups_between(c_filters, c_cmd)) << text;
    EXPECT_EQ(lookups_between(a_cmd, b_filters), lookups_between(c_cmd, console.size())) << text;
    EXPECT_EQ(std::count_if(console.begin(), console.end(),
                            [](const std::string& l) { return l.rfind("[ffprobe] ", 0) == 0; }),
              2)
        << text;
    EXPECT_FALSE(std::filesystem::exists(out.path() / "b_QVR_encoded.mp4"));
}

// Probes of the next file that nobody takes (the batch is stopped, or the next task is
// refused) are killed and reaped at once, and print nothing.
struct DroppedCase {
    const char* name;
    bool stop_during_first_encode;  // else the second task is refused (it would overwrite the first output)
    std::vector<std::string> last_events;
};

class BatchRunnerDropsTheNextProbes : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(BatchRunnerDropsTheNextProbes, NoProbeChildIsLeftAndNothingOfItIsPrinted) {
    const DroppedCase c = GetParam();
    FfmpegDir dir;
    TempDir out;
    write_noting_ffprobe(dir, true);
    FakeTool ff;
    // The encode of a.mp4 goes on once both probes of b.mp4 run; stopped, it ticks then.
    ff.stdout_text = c.stop_during_first_encode ? "" : progress_text();
    ff.extra_sh = wait_for_b_probes(dir) + (c.stop_during_first_encode ? "echo frame=1\n" : "");
    ff.hang = c.stop_during_first_encode;
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());

    json second = task_for("/in/b.mp4", out.str());
    if (!c.stop_during_first_encode) second["expected_output"] = (out.path() / "a_QVR_encoded.mp4").string();
    RecordingObserver obs;
    StopSource stop;
    BatchRunner runner({task_for("/in/a.mp4", out.str()), second}, obs, stop.get_token());
    std::promise<void> first_tick;
    std::atomic<bool> told{false};
    obs.on_tick = [&](int) {
        if (!told.exchange(true)) first_tick.set_value();
    };
    StdoutCapture cap;
    std::future<void> batch = std::async(std::launch::async, [&] { runner.run(); });
    ASSERT_EQ(first_tick.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto t0 = std::chrono::steady_clock::now();
    if (c.stop_during_first_encode) stop.request_stop();
    const bool ended = batch.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::vector<int> b_pids = pids_of(dir, "b.mp4");
    if (!ended) {
        // Let the batch end for the report below.
        for (int pid : b_pids) ::kill(pid, SIGKILL);
        batch.wait();
    }
    EXPECT_TRUE(ended) << "the batch waited for the probes of b.mp4";
    EXPECT_LT(spent, 3.0);  // at most the encode's stop: terminate, 1.5 s, kill
    ASSERT_EQ(b_pids.size(), 2u);
    for (int pid : b_pids) EXPECT_TRUE(pid_gone(pid)) << pid;
    EXPECT_EQ(cap.text().find("b.mp4 was not probed"), std::string::npos);
    for (const auto& line : cap.lines()) EXPECT_EQ(line.rfind("[ffprobe] ", 0), std::string::npos) << line;
    const auto ev = obs.events();
    ASSERT_GE(ev.size(), c.last_events.size());
    EXPECT_EQ(std::vector<std::string>(ev.end() - static_cast<long>(c.last_events.size()), ev.end()), c.last_events);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchRunnerDropsTheNextProbes,
                         ::testing::Values(DroppedCase{"StopDuringTheFirstEncode", true, {"file_result:/in/a.mp4:-1"}},
                                           DroppedCase{"SecondTaskRefused", false,
                                                       {"file_result:/in/b.mp4:-1", "progress:100"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
