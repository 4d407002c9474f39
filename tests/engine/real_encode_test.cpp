// Real encodes with the system ffmpeg (GPL build: libx264 and libx265), checked by
// probing and sampling the outputs.
#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/real_ffmpeg_test.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A clip whose top half is `top` and bottom half `bottom`.
fs::path halves_clip(const fs::path& out, int w, int h, const std::string& top, const std::string& bottom,
                     bool audio, const std::string& rate = "30", double seconds = 1.0) {
    // Integer division: the stacked picture is 2 * (h / 2) lines high, so an odd h would lose a
    // line. A height of 90 gives two halves of 45.
    const std::string half = std::to_string(w) + "x" + std::to_string(h / 2);
    const std::string d = ffmpegUtils::py_float_repr(seconds);
    std::vector<std::string> a = {kSystemFfmpeg, "-v", "error", "-y",
                                  "-f", "lavfi", "-i", "color=c=" + top + ":s=" + half + ":r=" + rate + ":d=" + d,
                                  "-f", "lavfi", "-i", "color=c=" + bottom + ":s=" + half + ":r=" + rate + ":d=" + d};
    // The sound has to be the third input, after the two colours, because the mapping below names
    // it by index as 2:a.
    if (audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d});
    a.insert(a.end(), {"-filter_complex", "[0:v][1:v]vstack[v]", "-map", "[v]"});
    // Once one stream is mapped by hand, ffmpeg stops picking streams itself, so the sound needs
    // its own -map or it would be dropped.
    if (audio) a.insert(a.end(), {"-map", "2:a", "-c:a", "aac"});
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
    run_tool(a);
    return out;
}

json probe(const fs::path& f) {
    return json::parse(run_tool({kSystemFfprobe, "-v", "error", "-show_streams", "-show_format", "-of", "json", f.string()}));
}

// Gives the first stream of the type in ffprobe's order, or a JSON null where there is none, which
// is why the audio check asks is_object() before it reads any field.
json stream_of(const json& doc, const std::string& type) {
    for (const auto& s : doc["streams"])
        if (s["codec_type"] == type) return s;
    return nullptr;
}

// Has ffprobe decode the stream and count what comes out, so the result does not rest on a frame
// count or duration written in the container. stoi stops at the newline after the number.
int count_frames(const fs::path& f) {
    std::string out = run_tool({kSystemFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", f.string()});
    return std::stoi(out);
}

// One picture as packed RGB24: rows from top to bottom, three bytes a pixel and no padding, so rgb
// holds w * h * 3 bytes.
struct Frame {
    int w = 0, h = 0;
    std::string rgb;
    // Does no bounds check, so x and y must lie inside the picture. In a 320 wide frame, at(40,
    // 90) starts at byte (90 * 320 + 40) * 3 = 86520. The casts to unsigned char keep 255 from
    // reading as -1 where char is signed.
    std::array<int, 3> at(int x, int y) const {
        std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

// Takes the size from ffprobe and the pixels from a separate decode to stdout. The two must agree,
// since at() uses the probed width as the row length.
Frame first_frame(const fs::path& f) {
    json v = stream_of(probe(f), "video");
    Frame fr;
    fr.w = v["width"].get<int>();
    fr.h = v["height"].get<int>();
    fr.rgb = run_tool({kSystemFfmpeg, "-v", "error", "-i", f.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                       "rgb24", "-"});
    return fr;
}

// The margins are wide because YUV conversion and lossy encoding do not bring back exactly
// 255,0,0. No pixel can pass as both red and blue, so a swapped picture cannot satisfy a check by
// accident.
bool is_red(std::array<int, 3> p) { return p[0] > 190 && p[1] < 70 && p[2] < 70; }
bool is_blue(std::array<int, 3> p) { return p[2] > 190 && p[0] < 70 && p[1] < 70; }
bool is_white(std::array<int, 3> p) { return p[0] > 230 && p[1] > 230 && p[2] > 230; }

std::string describe(std::array<int, 3> p) {
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// The plain case: no turn, no forced frame rate, no filters. Tests change single fields of the
// returned object. Unless expected_output is added, the result is looked for as <input
// stem>_QVR_encoded.mp4 in the output folder.
json task(const fs::path& in, const fs::path& out_folder, int out_w, int out_h, const std::string& codec) {
    return {{"file_path", in.string()},
            {"output_folder_path", out_folder.string()},
            {"model", "QVR-Test"},
            {"transpose", nullptr},
            {"rotate180", false},
            {"fps", nullptr},
            {"output_x", out_w},
            {"output_y", out_h},
            {"video_codec", codec},
            {"audio_samplerate", 48000},
            {"adv_preset", "ultrafast"},
            {"adv_hwaccel", false},
            {"filters", {{"enabled", false}}}};
}

struct BatchRun {
    std::vector<std::pair<std::string, int>> results;
    std::vector<int> progress;
    std::vector<int> plans;
    // Keeps results and progress in one list, because their order relative to each other cannot be
    // recovered from the separate vectors.
    std::vector<std::string> sequence;  // "progress:N" / "result:N"
    std::string console;
};

// Runs the tasks on a real worker thread and returns once it has ended. The lambdas are connected
// without a context object, so Qt calls them directly in the emitting thread; the mutex guards
// what they write.
BatchRun run_batch(const json& tasks) {
    BatchRun r;
    std::mutex m;
    // Declared after r and m, so it is destroyed before the objects that its connected lambdas
    // refer to.
    BatchWorkerThread w(tasks);
    QObject::connect(&w, &BatchWorkerThread::file_result, [&](const QString& f, int c) {
        std::lock_guard<std::mutex> lk(m);
        r.results.emplace_back(f.toStdString(), c);
        r.sequence.push_back("result:" + std::to_string(c));
    });
    QObject::connect(&w, &BatchWorkerThread::progress_updated, [&](int p) {
        std::lock_guard<std::mutex> lk(m);
        r.progress.push_back(p);
        r.sequence.push_back("progress:" + std::to_string(p));
    });
    QObject::connect(&w, &BatchWorkerThread::frame_plan, [&](int n) {
        std::lock_guard<std::mutex> lk(m);
        r.plans.push_back(n);
    });
    // The capture begins before the thread starts, so that the first command lines are in the
    // console text too.
    StdoutCapture cap;
    w.start();
    // A batch that hangs is reported after 120 s. This is an EXPECT because the ASSERT macros
    // return without a value and so cannot be used in a function that returns one.
    EXPECT_TRUE(w.wait(QDeadlineTimer(120000)));
    r.console = cap.text();
    return r;
}

class RealEncode : public RealFfmpegTest {};

// Five encodes go through one batch, and each output is then checked on its own. Red over blue
// lets two sampled points tell which way up a picture is.
TEST_F(RealEncode, RotationLetterboxFlipRateAudioAndTags) {
    fs::path portrait = halves_clip(work_ / "portrait.mp4", 180, 320, "red", "blue", true);
    fs::path landscape = halves_clip(work_ / "landscape.mp4", 320, 180, "red", "blue", true);
    // Both halves are red because the check samples the centre of the picture, where a
    // two-coloured clip would have its seam.
    fs::path solid = halves_clip(work_ / "solid.mp4", 320, 180, "red", "red", true);
    fs::path silent = halves_clip(work_ / "silent.mp4", 160, 90, "red", "blue", false, "25", 2.0);
    fs::path out = work_ / "out";
    fs::create_directories(out);

    json tasks = json::array();
    // Portrait input for a landscape model: a quarter turn each way.
    auto [t2, r2] = ffmpegUtils::_determine_rotation(180, 320, 320, 180, false, false);
    // The same sizes with the flip asked for: the half turn is folded into the quarter turn, which
    // then goes the other way, so the task needs no rotate180.
    auto [t1, r1] = ffmpegUtils::_determine_rotation(180, 320, 320, 180, false, true);
    json turn_ccw = task(portrait, out, 320, 180, "libx264");
    turn_ccw["transpose"] = *t2;
    // Both turns read portrait.mp4 and would otherwise share the name portrait_QVR_encoded.mp4, so
    // each gets an output path of its own.
    turn_ccw["expected_output"] = (out / "turn2.mp4").string();
    json turn_cw = task(portrait, out, 320, 180, "libx264");
    turn_cw["transpose"] = *t1;
    turn_cw["expected_output"] = (out / "turn1.mp4").string();
    tasks.push_back(turn_ccw);
    tasks.push_back(turn_cw);
    // Landscape input for a portrait model of odd size: letterboxed to 180x320 with white bars.
    auto [tl, rl] = ffmpegUtils::_determine_rotation(320, 180, 181, 321, false, false);
    EXPECT_FALSE(tl.has_value());
    // The odd size is passed on as it is, so the rounding down to even happens in the engine and
    // is part of what the test checks.
    tasks.push_back(task(solid, out, 181, 321, "libx265"));
    // Half turn.
    auto [tf, rf] = ffmpegUtils::_determine_rotation(320, 180, 320, 180, false, true);
    json flip = task(landscape, out, 320, 180, "libx264");
    // Input and model are both landscape, so the flip comes back as a half turn and not as a
    // transpose.
    flip["rotate180"] = rf;
    tasks.push_back(flip);
    // No audio, 25 fps for 2 s forced to 30 fps, audio at the model's 44100 Hz, HEVC.
    json rate = task(silent, out, 160, 90, "libx265");
    rate["fps"] = 30;
    rate["audio_samplerate"] = 44100;
    tasks.push_back(rate);

    BatchRun run = run_batch(tasks);
    // Stops here if a result is missing, since everything below reads the output files.
    ASSERT_EQ(run.results.size(), 5u) << run.console;
    for (const auto& [file, code] : run.results) EXPECT_EQ(code, 0) << file << "\n" << run.console;

    {  // transpose 2: the top (red) ends on the left
        Frame f = first_frame(out / "turn2.mp4");
        ASSERT_EQ(f.w, 320);
        ASSERT_EQ(f.h, 180);
        // The seam now stands upright at x = 160. Both samples lie 120 pixels from it, clear of
        // colours blended by scaling or compression.
        EXPECT_TRUE(is_red(f.at(40, 90))) << describe(f.at(40, 90));
        EXPECT_TRUE(is_blue(f.at(280, 90))) << describe(f.at(280, 90));
    }
    {  // transpose 1 (flip asked): the top ends on the right
        Frame f = first_frame(out / "turn1.mp4");
        EXPECT_TRUE(is_blue(f.at(40, 90))) << describe(f.at(40, 90));
        EXPECT_TRUE(is_red(f.at(280, 90))) << describe(f.at(280, 90));
    }
    {  // letterbox: exact even model size, white bars above and below, picture between
        fs::path o = out / "solid_QVR_encoded.mp4";
        Frame f = first_frame(o);
        ASSERT_EQ(f.w, 180);
        ASSERT_EQ(f.h, 320);
        for (int y : {5, 60, 259, 314}) EXPECT_TRUE(is_white(f.at(90, y))) << y << ": " << describe(f.at(90, y));
        EXPECT_TRUE(is_red(f.at(90, 160))) << describe(f.at(90, 160));
        json v = stream_of(probe(o), "video");
        EXPECT_EQ(v["codec_name"], "hevc");
        // ffmpeg marks HEVC in MP4 as hev1 by default, so hvc1 shows up only when the tag is asked
        // for.
        EXPECT_EQ(v["codec_tag_string"], "hvc1");
    }
    {  // half turn: the bottom (blue) comes on top
        fs::path o = out / "landscape_QVR_encoded.mp4";
        Frame f = first_frame(o);
        EXPECT_TRUE(is_blue(f.at(160, 30))) << describe(f.at(160, 30));
        EXPECT_TRUE(is_red(f.at(160, 150))) << describe(f.at(160, 150));
        json v = stream_of(probe(o), "video");
        EXPECT_EQ(v["codec_name"], "h264");
        EXPECT_NE(v["codec_tag_string"], "hvc1");
    }
    {  // forced 30 fps: the planned frame count; silent AAC track at the model's rate
        fs::path o = out / "silent_QVR_encoded.mp4";
        // Of the five tasks only the one with fps set reports a plan: 2 s at 30 fps is 60 frames,
        // where the source has 50.
        ASSERT_EQ(run.plans.size(), 1u);
        EXPECT_EQ(run.plans[0], 60);
        EXPECT_EQ(count_frames(o), 60);
        json doc = probe(o);
        json a = stream_of(doc, "audio");
        // The source has no sound at all, so an audio stream here can only have been added by the
        // encode.
        ASSERT_TRUE(a.is_object());
        EXPECT_EQ(a["codec_name"], "aac");
        // ffprobe writes sample_rate as a JSON string but channels as a number, hence the two
        // kinds of comparison.
        EXPECT_EQ(a["sample_rate"], "44100");
        EXPECT_EQ(a["channels"], 2);
        EXPECT_EQ(stream_of(doc, "video")["codec_tag_string"], "hvc1");
    }
    // H.264 command lines carry no tag; HEVC ones carry hvc1.
    std::size_t h264_lines = 0, hevc_lines = 0;
    std::istringstream lines(run.console);
    for (std::string l; std::getline(lines, l);) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (l.rfind("[ffmpeg-cmd] ", 0) != 0) continue;
        if (l.find("-vcodec libx264") != std::string::npos) {
            ++h264_lines;
            EXPECT_EQ(l.find("-tag:v"), std::string::npos) << l;
        }
        if (l.find("-vcodec libx265") != std::string::npos) {
            ++hevc_lines;
            EXPECT_NE(l.find("-tag:v hvc1"), std::string::npos) << l;
        }
    }
    // Two turns and the half turn use H.264, the letterbox and the forced rate HEVC. Without these
    // counts the tag checks in the loop would pass even if no command line had matched.
    EXPECT_EQ(h264_lines, 3u);
    EXPECT_EQ(hevc_lines, 2u);
}

// What the container says of the picture: square pixels, progressive scan, the BT.709
// matrix, and the source's own primaries (PAL's when untagged at 576 lines).
TEST_F(RealEncode, OutputsDeclareSquarePixelsProgressiveScanAndBt709) {
    // A 16:9 picture on a narrow model: 108x60.75 rounds to even, which scale makes up
    // for with a sample aspect of its own.
    fs::path wide = halves_clip(work_ / "wide.mp4", 320, 180, "red", "blue", false, "25", 0.4);
    // PAL 25i, untagged, made of a 50p picture, top field first.
    fs::path pal = work_ / "pal.mp4";
    // The 50 fps source gives 40 frames in 0.8 s; tinterlace weaves each pair into one, leaving 20
    // frames at 25 fps. setfield marks the field order, and the encoder flags make x264 code the
    // frames as interlaced.
    run_tool({kSystemFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=720x576:r=50:d=0.8", "-vf",
              "tinterlace=interleave_top,setfield=tff", "-c:v", "libx264", "-preset", "ultrafast", "-flags",
              "+ildct+ilme", "-x264opts", "tff=1", "-pix_fmt", "yuv420p", pal.string()});
    // Makes sure the source really is interlaced; with a progressive one the scan check below
    // would prove nothing.
    ASSERT_EQ(stream_of(probe(pal), "video")["field_order"], "tt");
    fs::path out = work_ / "out";
    fs::create_directories(out);
    // HEVC, as the models encode: its container would call the output interlaced.
    json tasks = json::array({task(wide, out, 108, 192, "libx264"), task(pal, out, 180, 320, "libx265")});
    BatchRun run = run_batch(tasks);
    ASSERT_EQ(run.results.size(), 2u) << run.console;
    for (const auto& [file, code] : run.results) EXPECT_EQ(code, 0) << file << "\n" << run.console;
    for (const auto& [name, primaries] : {std::pair{"wide_QVR_encoded.mp4", "bt709"},
                                          std::pair{"pal_QVR_encoded.mp4", "bt470bg"}}) {
        SCOPED_TRACE(name);
        const json v = stream_of(probe(out / name), "video");
        // ffprobe can leave out a field it has no value for. The defaults decide what that means:
        // a missing aspect fails the check, a missing field order counts as progressive.
        EXPECT_EQ(v.value("sample_aspect_ratio", "none"), "1:1");
        EXPECT_EQ(v.value("field_order", "progressive"), "progressive");
        // Matrix, primaries, transfer and range are joined into one string, so a failure shows all
        // four together. For the PAL clip it reads "bt709 bt470bg bt709 tv".
        EXPECT_EQ(v.value("color_space", "") + " " + v.value("color_primaries", "") + " " +
                      v.value("color_transfer", "") + " " + v.value("color_range", ""),
                  std::string("bt709 ") + primaries + " bt709 tv");
    }
    // Deinterlacing keeps one frame per frame.
    EXPECT_EQ(count_frames(out / "pal_QVR_encoded.mp4"), 20);
}

TEST_F(RealEncode, ThreeClipBatchReportsThirds) {
    fs::path out = work_ / "out";
    fs::create_directories(out);
    json tasks = json::array();
    for (int i = 0; i < 3; ++i) {
        // The middle clip has no sound, so the thirds must also hold across a file that needs a
        // silent track.
        fs::path clip = halves_clip(work_ / ("c" + std::to_string(i) + ".mp4"), 64, 36, "red", "blue", i != 1, "30", 0.5);
        tasks.push_back(task(clip, out, 64, 36, "libx264"));
    }
    BatchRun run = run_batch(tasks);
    std::vector<std::string> closing;  // the figure emitted right before each result
    for (std::size_t i = 0; i < run.sequence.size(); ++i)
        if (run.sequence[i].rfind("result:", 0) == 0) {
            EXPECT_EQ(run.sequence[i], "result:0") << run.console;
            // Guards the i - 1 below: with an unsigned index, a result in first place would wrap
            // round to a huge number.
            ASSERT_GT(i, 0u);
            closing.push_back(run.sequence[i - 1]);
        }
    // The shares are rounded, not cut off: 2 of 3 files is 66.67, which gives 67.
    EXPECT_EQ(closing, (std::vector<std::string>{"progress:33", "progress:67", "progress:100"}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(out / ("c" + std::to_string(i) + "_QVR_encoded.mp4")));
    // Progress covers the whole batch, so it may repeat a figure but must not fall back when the
    // next file starts.
    int prev = 0;
    for (int p : run.progress) {
        EXPECT_GE(p, prev);
        prev = p;
    }
}

// Stops a batch during its first encode, then checks three things: the thread ends soon, the
// second task never starts, and the ffmpeg process is gone.
TEST_F(RealEncode, StopEndsTheRunningEncode) {
    fs::path clip = halves_clip(work_ / "long.mp4", 640, 360, "red", "blue", true, "30", 10.0);
    fs::path out = work_ / "out";
    fs::create_directories(out);
    json slow = task(clip, out, 640, 360, "libx265");
    // Ten seconds of video at this preset keep x265 busy long enough for the stop to arrive while
    // it still runs.
    slow["adv_preset"] = "veryslow";
    BatchWorkerThread w(json::array({slow, task(clip, out, 320, 180, "libx264")}));
    std::mutex m;
    std::vector<std::string> ev;
    std::atomic<int> pid{-1};
    QObject::connect(&w, &BatchWorkerThread::file_started, [&](const QString& f, int i, int) {
        std::lock_guard<std::mutex> lk(m);
        ev.push_back("started:" + std::to_string(i));
    });
    QObject::connect(&w, &BatchWorkerThread::file_result, [&](const QString&, int c) {
        std::lock_guard<std::mutex> lk(m);
        ev.push_back("result:" + std::to_string(c));
    });
    StdoutCapture cap;
    w.start();
    // The process exists only once the worker has spawned it, so this polls for up to 1000 * 10 ms
    // = 10 s.
    for (int i = 0; i < 1000 && pid.load() < 0; ++i) {
        if (auto p = w.current_process()) pid = p->pid();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid.load(), 0);
    // Gives the encoder half a second to get under way, so that the stop meets a working process
    // and not one just started.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = std::chrono::steady_clock::now();
    w.stop();
    // An ASSERT, because ev is read below without the lock, which is sound only after the worker
    // thread has ended.
    ASSERT_TRUE(w.wait(QDeadlineTimer(10000)));
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(spent, 3.0);  // terminate, at most 1.5 s, kill
    EXPECT_EQ(ev, (std::vector<std::string>{"started:0", "result:-1"}));
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
    // but was not waited for would still be found, so ESRCH also shows that it was reaped.
    EXPECT_TRUE(::kill(pid.load(), 0) == -1 && errno == ESRCH);
}

}  // namespace
