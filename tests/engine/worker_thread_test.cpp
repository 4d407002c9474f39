/*
 * Drives the single-file worker against fake ffprobe and ffmpeg tools and checks what it emits,
 * prints and passes on the command line. A run test writes the fakes, opens the directory scope,
 * builds the worker and connects a recorder before the run begins, because signals sent earlier
 * would be lost. The recorder puts the signals into one list of texts, so a whole run is compared
 * in order. One run goes through start and wait on the worker's own thread, while the others call
 * run directly and need no waiting. The last test looks at the constructor's conversions and needs
 * no tools.
 */
#include "engine/worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "engine_fakes.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;

namespace {

// The lambdas hold a pointer to this object and stay connected for as long as the worker lives, so
// the worker must have finished emitting before the recorder goes out of scope.
class Recorder : public test::EventLog {
public:
    explicit Recorder(WorkerThread& w) {
        QObject::connect(&w, &WorkerThread::result_ready, [this](int c) { add("result:" + std::to_string(c)); });
        QObject::connect(&w, &WorkerThread::progress_updated, [this](int p) { add("progress:" + std::to_string(p)); });
        QObject::connect(&w, &WorkerThread::encoder_selected, [this](const QString& e) { add("encoder:" + e.toStdString()); });
        QObject::connect(&w, &WorkerThread::target_fps_selected,
                         [this](double f) { add("fps:" + ffmpegUtils::py_float_repr(f)); });
        QObject::connect(&w, &WorkerThread::frame_plan, [this](int n) { add("plan:" + std::to_string(n)); });
        QObject::connect(&w, &WorkerThread::frame_tick, [this](int n) { add("tick:" + std::to_string(n)); });
    }
};

// The two nulls leave the scale unset, and 1920 and 1080 are the output size. No quality or preset
// is passed, so whatever the encode shows for them is the worker's default.
std::unique_ptr<WorkerThread> make_worker(const std::string& in, const std::string& out, json fps = 30) {
    return std::make_unique<WorkerThread>(in, out, "QVR-Test", 2, false, fps, nullptr, nullptr, 1920, 1080, "libx265",
                                          48000);
}

// Both listed encoders are software ones, so a wish for a hardware encoder finds nothing. The
// decoder cuda is listed last, so taking the first listed one would give vdpau and be noticed.
FakeTool listing_ffmpeg() {
    FakeTool ff;
    ff.encoders = encoders_listing({"libx264", "libx265"}, {"aac"});
    ff.hwaccels = hwaccels_listing({"vdpau", "videotoolbox", "cuda"});
    ff.stdout_text = progress_text();
    return ff;
}

TEST(WorkerThreadRun, SuccessUsesDefaultsTagAndHardwareDecoder) {
    FfmpegDir dir;
    TempDir out;
    write_fake_ffprobe(dir, ProbeSpec{});
    dir.fake_ffmpeg(listing_ffmpeg());
    FfmpegDirScope scope(dir.path());
    auto w = make_worker("/in/clip.final.mov", out.str());
    // Just the last extension is dropped, so "clip.final.mov" keeps "clip.final". The path is
    // ready before the run starts.
    EXPECT_EQ(w->output_file_path, out.str() + "/clip.final_QVR_encoded.mp4");
    Recorder rec(*w);
    StdoutCapture cap;
    w->start();
    ASSERT_TRUE(w->wait(QDeadlineTimer(30000)));
    // The plan is 60 frames: 15 goes with 25 percent and 45 with 75. Frame 60 gives 99, as 100 is
    // kept for the successful end and comes right before the result.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"fps:30.0", "encoder:libx265", "plan:60", "tick:15", "progress:25",
                                                      "tick:45", "progress:75", "tick:60", "progress:99",
                                                      "progress:100", "result:0"}));
    EXPECT_TRUE(contains_line(cap.lines(), "[hw-encode] no hardware encoder found for libx265, falling back to software"));
    std::vector<std::string> enc;
    for (const auto& c : dir.calls("ffmpeg"))
        if (std::find(c.begin(), c.end(), "-filter_complex") != c.end()) enc = c;
    ASSERT_FALSE(enc.empty());
    // The decoder choice has to stand before the input it applies to, so it is expected at the
    // very front of the arguments.
    EXPECT_EQ(enc[0], "-hwaccel");
    EXPECT_EQ(enc[1], "cuda");  // priority order, not listing order
    // The flag is asserted to be present before the argument after it is read, since stepping past
    // the end iterator would be undefined. The same holds for the two lookups below.
    auto tag = std::find(enc.begin(), enc.end(), "-tag:v");
    ASSERT_NE(tag, enc.end());
    EXPECT_EQ(*(tag + 1), "hvc1");
    auto crf = std::find(enc.begin(), enc.end(), "-crf");
    ASSERT_NE(crf, enc.end());
    EXPECT_EQ(*(crf + 1), "18");
    auto preset = std::find(enc.begin(), enc.end(), "-preset");
    ASSERT_NE(preset, enc.end());
    EXPECT_EQ(*(preset + 1), "slow");
    ASSERT_NE(w->process(), nullptr);  // the ended child's handle stays
}

TEST(WorkerThreadRun, NoVideoGivesOnlyTheResult) {
    FfmpegDir dir;
    TempDir out;
    ProbeSpec p;
    p.video = false;
    write_fake_ffprobe(dir, p);
    dir.fake_ffmpeg(listing_ffmpeg());
    FfmpegDirScope scope(dir.path());
    auto w = make_worker("/in/a.mp4", out.str());
    Recorder rec(*w);
    w->run();  // on this thread, as the developer runner does
    // The missing video is noticed before a frame rate or an encoder is announced, so neither
    // event may appear.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"result:-1"}));
}

TEST(WorkerThreadRun, FailuresEndWithMinusOne) {
    FfmpegDir dir;
    TempDir out;
    ProbeSpec p;
    p.duration = "";  // no duration: no plan, no percentages
    write_fake_ffprobe(dir, p);
    FakeTool ff = listing_ffmpeg();
    ff.exit_code = 1;
    ff.stdout_text = "frame=3\nout_time_ms=100000\n";
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());
    auto w = make_worker("/in/a.mp4", out.str());
    Recorder rec(*w);
    StdoutCapture cap;
    w->run();
    // A frame tick needs no total and still comes through, while the plan and the percentages are
    // missing. The fake's exit code 1 becomes -1.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"fps:30.0", "encoder:libx265", "tick:3", "result:-1"}));
    EXPECT_TRUE(contains_line(cap.lines(), "[hw][a.mp4] ffmpeg exited with non-zero code"));

    dir.remove("ffmpeg");  // the listing cannot run: an error of the encode
    auto w2 = make_worker("/in/a.mp4", out.str());
    Recorder rec2(*w2);
    StdoutCapture cap2;
    w2->run();
    // The run fails before the frame rate and the encoder are announced, so the exception shows up
    // as a log line and a result, not as a throw out of run.
    EXPECT_EQ(rec2.events(), (std::vector<std::string>{"result:-1"}));
    bool logged = false;
    for (const auto& l : cap2.lines())
        if (l.rfind("[hw][a.mp4] worker exception: ", 0) == 0) logged = true;
    EXPECT_TRUE(logged) << cap2.text();
}

TEST(WorkerThreadFields, ConstructorConversions) {
    // Mixes the types a caller may hand over. Fractions are cut, not rounded: 12.7 becomes 12 and
    // 1080.9 becomes 1080. Number texts become numbers, and the number 265 becomes the text "265".
    WorkerThread a("/v/clip", "/out", "M", nullptr, "false", nullptr, 12.7, "640", 1080.9, "1920", 265, "44100");
    EXPECT_EQ(a.file_name, "clip");
    EXPECT_EQ(a.file_name_extension, "");
    EXPECT_EQ(a.file_name_output, "clip_QVR_encoded.mp4");
    EXPECT_EQ(a.output_file_path, "/out/clip_QVR_encoded.mp4");
    EXPECT_TRUE(a.rotate180);  // a non-empty text is true
    EXPECT_EQ(a.scale_x, 12);
    EXPECT_EQ(a.scale_y, 640);
    EXPECT_EQ(a.output_x, 1080);
    EXPECT_EQ(a.output_y, 1920);
    EXPECT_EQ(a.video_codec, "265");
    EXPECT_EQ(a.audio_samplerate, 44100);
    // A leading dot does not begin an extension, so ".hidden" is kept whole as the name.
    WorkerThread b("/v/.hidden", "/out", "M", nullptr, false, nullptr, nullptr, nullptr, 1, 1, "libx264", 48000);
    EXPECT_EQ(b.file_name_without_extension, ".hidden");
    EXPECT_FALSE(b.scale_x.has_value());
    // A text that is no number is refused by the constructor itself, so no worker exists
    // afterwards.
    EXPECT_THROW(WorkerThread("/v/a.mp4", "/out", "M", nullptr, false, nullptr, nullptr, nullptr, "wide", 1, "x", 48000),
                 std::invalid_argument);
    // stop before and after a run does nothing
    b.stop();
    b.stop();
}

}  // namespace
