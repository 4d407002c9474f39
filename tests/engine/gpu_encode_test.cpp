// The frame pump of the filter path against scripted decoders, filters and encoders.
#include "engine/gpu_encode.h"
#include "support/own_case.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

using namespace qvr;
using namespace qvr::ffmpegUtils;

namespace {

// Plays the decoder, the filter and the encoder for one run of the frame loop and records what
// came out. The functions made by io() hold a pointer to this object, so it has to outlive them
// and stay where it is.
struct Script {
    int w = 4, h = 2;
    std::vector<std::uint8_t> input;  // what the decoder delivers
    size_t pos = 0;
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<std::string> lines;
    int fail_on_call = -1;  // filter call (0-based) that throws
    int filter_calls = 0;
    // Number of writes that succeed before the pipe counts as broken. A negative value means it
    // never breaks.
    int break_after_writes = -1;

    size_t frame_size() const { return static_cast<size_t>(w) * h * 3; }
    // The number may be fractional: 2.5 frames of 24 bytes give 60 bytes. The values repeat every
    // 251 bytes, which does not line up with the frame size, so neighbouring frames differ and a
    // mix-up shows.
    void add_frames(double n) {
        size_t bytes = static_cast<size_t>(n * frame_size());
        for (size_t i = 0; i < bytes; ++i) input.push_back(static_cast<std::uint8_t>(i % 251));
    }
    FrameLoopIo io() {
        FrameLoopIo io;
        // Returns the number of bytes really delivered, while the buffer always has the full size
        // with zeros after them. 60 bytes read in steps of 24 come back as 24, 24, 12 and then 0.
        io.read_exact = [this](std::vector<std::uint8_t>& buf, size_t size) {
            size_t n = std::min(size, input.size() - pos);
            buf.assign(size, 0);
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, buf.begin());
            pos += n;
            return n;
        };
        // Inverts the first channel, keeps the other two and adds a fourth with the value 99. A
        // written frame therefore tells whether the filter ran and whether the extra channel was
        // removed.
        io.filter = [this](const FrameBuffer& f) {
            // The counter moves on even when the call throws, so only that one frame fails and the
            // next is filtered again.
            if (filter_calls++ == fail_on_call) throw std::runtime_error("Failed to process frame: boom");
            FrameBuffer out{f.width, f.height, 4, {}};
            for (size_t i = 0; i < f.data.size(); i += 3) {
                out.data.push_back(static_cast<std::uint8_t>(255 - f.data[i]));
                out.data.push_back(f.data[i + 1]);
                out.data.push_back(f.data[i + 2]);
                out.data.push_back(99);
            }
            return out;
        };
        io.write = [this](std::vector<std::uint8_t>& bytes, int channels) {
            // Tested before the frame is stored: with a limit of 2 the first two writes succeed
            // and the third reports the broken pipe.
            if (break_after_writes >= 0 && static_cast<int>(written.size()) >= break_after_writes)
                return WriteStatus::BrokenPipe;
            std::vector<std::uint8_t> rgb(bytes.size() / channels * 3);
            // Four-channel data is cut down to RGB before it is recorded. Anything else is copied
            // whole, so a result of an odd size, such as 10 bytes, keeps its real length.
            if (channels == 4)
                keep_rgb(bytes.data(), bytes.size() / 4, rgb.data());
            else
                rgb = bytes;
            written.push_back(rgb);
            bytes.assign(3, 0xEE);  // the writer may hand back any buffer
            return WriteStatus::Ok;
        };
        io.log = [this](const std::string& s) { lines.push_back(s); };
        return io;
    }
    // Frame i as the decoder delivered it. The input must hold at least i + 1 whole frames.
    std::vector<std::uint8_t> source_frame(int i) const {
        return {input.begin() + i * frame_size(), input.begin() + (i + 1) * frame_size()};
    }
    bool has(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
};

// What the encoder should receive for a source frame: the same inversion as in the scripted
// filter, without the fourth channel.
std::vector<std::uint8_t> filtered(std::vector<std::uint8_t> v) {
    for (size_t i = 0; i < v.size(); i += 3) v[i] = static_cast<std::uint8_t>(255 - v[i]);
    return v;
}

}  // namespace

// An input that ends at once is a normal end: there is no warning and nothing is written.
TEST(GpuFrameLoop, EmptyDecoderOutput) {
    Script s;
    auto r = _run_frame_loop(s.w, s.h, s.io());
    EXPECT_EQ(r.frame_count, 0);
    EXPECT_EQ(r.end, FrameLoopEnd::EndOfInput);
    EXPECT_EQ(s.lines, std::vector<std::string>{"Starting frame-by-frame processing..."});
    EXPECT_TRUE(s.written.empty());
}

// The 60 bytes hold two frames and 12 bytes over. The rest is neither filtered nor written, and
// the end is reported as a short read rather than as the end of the input.
TEST(GpuFrameLoop, TwoAndAHalfFramesDropsThePartialOne) {
    Script s;
    s.add_frames(2.5);
    auto r = _run_frame_loop(s.w, s.h, s.io());
    EXPECT_EQ(r.frame_count, 2);
    EXPECT_EQ(r.end, FrameLoopEnd::ShortRead);
    ASSERT_EQ(s.written.size(), 2u);
    EXPECT_EQ(s.written[1], filtered(s.source_frame(1)));  // alpha dropped, RGB kept
    EXPECT_EQ(s.lines.back(), "Warning: Incomplete frame read (12 bytes, expected 24)");
}

// Frame 3 is written as it came, so all six frames reach the encoder and the video keeps its
// length. The count is 5 because the frame whose filter failed is not included.
TEST(GpuFrameLoop, FilterFailureOnOneFrameWritesItUnfiltered) {
    Script s;
    s.add_frames(6);
    s.fail_on_call = 3;
    auto r = _run_frame_loop(s.w, s.h, s.io());
    EXPECT_EQ(r.end, FrameLoopEnd::EndOfInput);
    EXPECT_EQ(r.frame_count, 5);
    ASSERT_EQ(s.written.size(), 6u);
    EXPECT_EQ(s.written[3], s.source_frame(3));
    EXPECT_EQ(s.written[4], filtered(s.source_frame(4)));
    auto it = std::find(s.lines.begin(), s.lines.end(), "Filter processing failed for frame 3: Failed to process frame: boom");
    ASSERT_NE(it, s.lines.end());
    // The traceback must be the very next line, and this makes sure there is one before it is
    // read.
    ASSERT_NE(it + 1, s.lines.end());
    EXPECT_EQ(*(it + 1), "Traceback: std::runtime_error: Failed to process frame: boom");
}

TEST(GpuFrameLoop, ProgressLinesEvery30Frames) {
    Script s;
    s.w = 2;
    s.h = 2;
    s.add_frames(61);
    auto r = _run_frame_loop(s.w, s.h, s.io());
    EXPECT_EQ(r.frame_count, 61);
    EXPECT_TRUE(s.has("Processed 30 frames through filters"));
    EXPECT_TRUE(s.has("Processed 60 frames through filters"));
    // Counts all progress lines, so an additional one, for example after frame 61, would fail the
    // test.
    EXPECT_EQ(std::count_if(s.lines.begin(), s.lines.end(),
                            [](const std::string& l) { return l.rfind("Processed ", 0) == 0; }),
              2);
}

TEST(GpuFrameLoop, BrokenPipeStopsTheLoop) {
    Script s;
    s.add_frames(5);
    s.break_after_writes = 2;
    auto r = _run_frame_loop(s.w, s.h, s.io());
    EXPECT_EQ(r.end, FrameLoopEnd::PipeBroken);
    EXPECT_EQ(s.written.size(), 2u);
    EXPECT_EQ(s.lines.back(), "Output pipe broken, stopping frame processing");
}

TEST(GpuFrameLoop, StopTokenEndsTheLoopBeforeTheNextFrame) {
    Script s;
    s.add_frames(5);
    StopSource stop;
    FrameLoopIo io = s.io();
    // A copy of the scripted filter is taken first, because the function assigned next calls it.
    // Calling io.filter from inside would make it call itself.
    auto filter = io.filter;
    io.filter = [&](const FrameBuffer& f) {
        // The counter is raised inside the wrapped filter, so it still reads 1 when the second
        // frame arrives.
        if (s.filter_calls == 1) stop.request_stop();  // asked while the second frame is filtered
        return filter(f);
    };
    io.stop = stop.get_token();
    auto r = _run_frame_loop(s.w, s.h, io);
    EXPECT_EQ(r.end, FrameLoopEnd::Stopped);
    EXPECT_EQ(r.frame_count, 2);
    EXPECT_EQ(s.written.size(), 2u);              // the frame in hand is still delivered
    EXPECT_EQ(s.pos, 2 * s.frame_size());         // no further frame is read
}

// A result of the wrong size is reported but still passed on unchanged and counted. The filter
// here returns 10 bytes where 4 x 2 x 3 = 24 are expected.
TEST(GpuFrameLoop, WrongSizedFilterResultIsWrittenWithAWarning) {
    Script s;
    s.add_frames(1);
    auto io = s.io();
    io.filter = [](const FrameBuffer& f) { return FrameBuffer{f.width, f.height, 3, std::vector<std::uint8_t>(10, 1)}; };
    auto r = _run_frame_loop(s.w, s.h, io);
    EXPECT_EQ(r.frame_count, 1);
    ASSERT_EQ(s.written.size(), 1u);
    EXPECT_EQ(s.written[0].size(), 10u);
    EXPECT_TRUE(s.has("Warning: Filtered frame size mismatch (10 vs 24)"));
}

// ---- argument lists, passes and uniforms -------------------------------------------

namespace {

using json = nlohmann::ordered_json;

// The task that the plan tests start from and then change field by field.
FilterTaskView example_task() {
    FilterTaskView t;
    t.output_w = 1080;
    t.output_h = 1920;
    t.file_path = "in.mov";
    t.transpose = 2;
    t.audio_samplerate = 48000;
    t.filters = json{{"enabled", true}};
    return t;
}

// The order of the encoder options matters, because the expected command lists them in the same
// order.
EncodingContext example_ctx() {
    EncodingContext c;
    c.vfps = 25.0;
    c.encoder = "libkvazaar";
    c.encoder_opts = json{{"kvazaar-params", "intra"}, {"pix_fmt", "yuv420p"}, {"tag:v", "hvc1"}};
    return c;
}

// Cuts at any white space, so it only suits expected commands in which no single argument contains
// a space.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string w;
    while (in >> w) v.push_back(w);
    return v;
}

}  // namespace

// The first command decodes the file to raw RGB on its standard output. The second reads such
// frames from its standard input and opens the same file again as input 1 for the sound, where the
// "?" in the map lets a missing sound stream pass.
TEST(GpuEncodePlan, ExampleTaskGivesBothLists) {
    auto plan = _plan_filter_encode(example_task(), example_ctx(), "/ff/ffmpeg", "out.mp4");
    // The turn comes before the scaling, so that the fit into 1080x1920 and the padding are worked
    // out on the turned picture.
    EXPECT_EQ(plan.input_cmd,
              (std::vector<std::string>{"/ff/ffmpeg", "-i", "in.mov", "-vf",
                                        "transpose=2,scale=1080:1920:flags=lanczos:force_divisible_by=2:force_"
                                        "original_aspect_ratio=decrease:in_color_matrix=bt709:in_range=limited,"
                                        "pad=1080:1920:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF",
                                        "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}));
    // Raw video carries neither size nor rate, so both have to stand before its "-i -". The second
    // "-r" belongs to the output.
    EXPECT_EQ(plan.output_cmd,
              split("/ff/ffmpeg -progress pipe:1 -nostats -loglevel error -f rawvideo -pix_fmt rgb24 -s 1080x1920 "
                    "-r 25.0 -i - -i in.mov -map 0:v:0 -map 1:a:0? -vcodec libkvazaar -acodec aac -ar 48000 "
                    "-vf scale=out_color_matrix=bt709:out_range=limited,setsar=1 -r 25.0 "
                    "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "
                    "-kvazaar-params intra -pix_fmt yuv420p -tag:v hvc1 -y out.mp4"));
}

TEST(GpuEncodePlan, SizesRatesFlipsAndGlobals) {
    auto t = example_task();
    // Odd sizes are rounded down to even ones, 1081x1921 to 1080x1920, and the raw frames are
    // declared with the rounded size.
    t.output_w = 1081;
    t.output_h = 1921;
    t.rotate180 = true;
    // The task's switch wins over the decoding method named in the context.
    t.hwaccel = false;
    // The text is cut at runs of spaces into two arguments. They go to the encoder command only.
    t.global_args = "-threads   4";
    auto c = example_ctx();
    c.decode_hw = "videotoolbox";
    c.vfps = 29.97002997002997;
    // A wanted rate that differs from the source's is reached with an fps filter and without an
    // output "-r". The raw input keeps the source rate, or the video would play at another speed.
    t.fps = 30;
    auto plan = _plan_filter_encode(t, c, "ff", "o.mp4");
    EXPECT_EQ(plan.target_w, 1080);
    EXPECT_EQ(plan.target_h, 1920);
    // Every argument is followed by a space, so a search text ending in a space also proves where
    // an argument ends.
    std::string in, out;
    for (auto& a : plan.input_cmd) in += a + " ";
    for (auto& a : plan.output_cmd) out += a + " ";
    EXPECT_EQ(in.find("-hwaccel"), std::string::npos);
    // Half a turn is made of both flips, placed at the end of the filter chain.
    EXPECT_NE(in.find(",vflip,hflip "), std::string::npos) << in;
    EXPECT_NE(out.find("-loglevel error -threads 4 -f rawvideo"), std::string::npos) << out;
    EXPECT_EQ(in.find("-threads"), std::string::npos);
    EXPECT_NE(out.find("-s 1080x1920 -r 29.97002997002997 "), std::string::npos) << out;
    EXPECT_NE(out.find("-ar 48000 -vf fps=30,scale=out_color_matrix=bt709:out_range=limited,setsar=1 -colorspace "), std::string::npos) << out;

    t.hwaccel = true;
    t.transpose.reset();
    // The wanted rate now equals the source rate, so no fps filter is needed and "-r 30" carries
    // the task's own number.
    c.vfps = 30.0;
    plan = _plan_filter_encode(t, c, "ff", "o.mp4");
    EXPECT_EQ(std::vector<std::string>(plan.input_cmd.begin(), plan.input_cmd.begin() + 5),
              (std::vector<std::string>{"ff", "-hwaccel", "videotoolbox", "-i", "in.mov"}));
    // Without a turn the filter text, which follows "-vf" at index 5, begins with the scaling.
    EXPECT_EQ(plan.input_cmd[6].rfind("scale=1080:1920:", 0), 0u);
    out.clear();
    for (auto& a : plan.output_cmd) out += a + " ";
    EXPECT_NE(out.find("setsar=1 -r 30 -colorspace "), std::string::npos) << out;

    // With no rate wanted the source rate is used, written as "30.0" and not as the task's "30".
    t.fps = nullptr;
    plan = _plan_filter_encode(t, c, "ff", "o.mp4");
    out.clear();
    for (auto& a : plan.output_cmd) out += a + " ";
    EXPECT_NE(out.find("setsar=1 -r 30.0 -colorspace "), std::string::npos) << out;

    // A size of 1 has no even size below it but zero, so callers have to be ready for 0.
    EXPECT_EQ(_even_down(1), 0);
    EXPECT_EQ(_even_down(0), 0);
}

// The silence takes the place of the file as input 1. The map has no "?" because this input always
// has a sound stream, and "-t 2.5" stands before its "-i" so that it limits the silence itself.
TEST(GpuEncodePlan, InputWithoutSoundTakesTheSilentTrack) {
    auto t = example_task();
    t.has_audio = false;
    auto c = example_ctx();
    c.vdur = 2.5;
    auto plan = _plan_filter_encode(t, c, "/ff/ffmpeg", "out.mp4");
    EXPECT_EQ(plan.output_cmd,
              split("/ff/ffmpeg -progress pipe:1 -nostats -loglevel error -f rawvideo -pix_fmt rgb24 -s 1080x1920 "
                    "-r 25.0 -i - -f lavfi -t 2.5 -i anullsrc=r=48000:cl=stereo -map 0:v:0 -map 1:a:0 -vcodec "
                    "libkvazaar -acodec aac -ar 48000 -vf scale=out_color_matrix=bt709:out_range=limited,setsar=1 -r 25.0 "
                    "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "
                    "-kvazaar-params intra -pix_fmt yuv420p -tag:v hvc1 "
                    "-y out.mp4"));
    // A clip of a few frames at a very high rate: its length and rate in plain decimal.
    c.vdur = 1e-05;
    c.vfps = 1e-05;
    plan = _plan_filter_encode(t, c, "/ff/ffmpeg", "out.mp4");
    // Gives the index of the first match, or the size of the list when the word is missing. It
    // refers to the plan, so it sees the one assigned last. For "-r" the first match is the rate
    // of the raw input.
    const auto at = [&](const std::string& word) {
        return std::find(plan.output_cmd.begin(), plan.output_cmd.end(), word) - plan.output_cmd.begin();
    };
    // Makes sure that there is a value after "-t" before it is read.
    ASSERT_LT(at("-t") + 1, static_cast<long>(plan.output_cmd.size()));
    EXPECT_EQ(plan.output_cmd.at(at("-t") + 1), "0.00001");
    EXPECT_EQ(plan.output_cmd.at(at("-r") + 1), "0.00001");
    // No known length: the silence runs on and the output ends with the video.
    c.vdur.reset();
    c.vfps = 25.0;
    // Without "-t" the silence has no end of its own, so "-shortest" is what lets the output
    // finish. The plan with a known length above does not contain it.
    plan = _plan_filter_encode(t, c, "/ff/ffmpeg", "out.mp4");
    EXPECT_EQ(plan.output_cmd,
              split("/ff/ffmpeg -progress pipe:1 -nostats -loglevel error -f rawvideo -pix_fmt rgb24 -s 1080x1920 "
                    "-r 25.0 -i - -f lavfi -i anullsrc=r=48000:cl=stereo -map 0:v:0 -map 1:a:0 -vcodec "
                    "libkvazaar -acodec aac -ar 48000 -vf scale=out_color_matrix=bt709:out_range=limited,setsar=1 -r 25.0 "
                    "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "
                    "-kvazaar-params intra -pix_fmt yuv420p -tag:v hvc1 "
                    "-shortest -y out.mp4"));
}

// ffmpeg takes an argument that starts with "-" for an option and the text before a ":" for a
// protocol. A leading "./" turns both into plain file names.
TEST(GpuEncodePlan, OptionOrProtocolLookingNamesReachFfmpegAsFiles) {
    auto t = example_task();
    t.file_path = "-dash-start.mp4";
    auto plan = _plan_filter_encode(t, example_ctx(), "ff", "Trip: Paris/-dash-start_QVR_encoded.mp4");
    EXPECT_EQ(plan.input_cmd[2], "./-dash-start.mp4");
    const auto& out = plan.output_cmd;
    const std::vector<std::string> sound_input = {"-i", "./-dash-start.mp4"};
    // Looks for the two words side by side, so the changed name is known to be the encoder
    // command's sound input as well.
    EXPECT_NE(std::search(out.begin(), out.end(), sound_input.begin(), sound_input.end()), out.end());
    EXPECT_EQ(out.back(), "./Trip: Paris/-dash-start_QVR_encoded.mp4");
}

TEST(GpuEncodePlan, PassesAndUniformsFollowTheSwitches) {
    // One set of filter settings with the passes and the uniform values it should lead to.
    struct Case {
        json filters;
        bool gradient;
        bool zoom;
        double u_zoom, u_blend, u_bottom, u_crop;
    };
    // The first row gives only the main switch, so both passes run with their default values. The
    // second replaces two zoom values and keeps the defaults of the others. In the third the zoom
    // is off, so its level of 0.8 is ignored and the neutral values 1.0 and 0.0 are used.
    const Case cases[] = {
        {json{{"enabled", true}}, true, true, 0.925, 0.025, 0.0125, 0.005},
        {json{{"enabled", true},
              {"gradient_bg", {{"enabled", false}}},
              {"zoom", {{"enabled", true}, {"zoom_level", 0.9}, {"edge_crop", 0.6}}}},
         false, true, 0.9, 0.025, 0.0125, 0.6},
        {json{{"enabled", true}, {"gradient_bg", {{"enabled", true}}}, {"zoom", {{"enabled", false}, {"zoom_level", 0.8}}}},
         true, false, 1.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        auto t = example_task();
        t.filters = c.filters;
        auto plan = _plan_filter_encode(t, example_ctx(), "ff", "o");
        EXPECT_EQ(plan.gradient.has_value(), c.gradient) << c.filters.dump();
        EXPECT_EQ(plan.zoom_enabled, c.zoom) << c.filters.dump();
        const auto& u = plan.uniforms;
        // Together with the seven look-ups below this proves that there are no further uniforms.
        EXPECT_EQ(u.size(), 7u);
        EXPECT_DOUBLE_EQ(u.at("zoom"), c.u_zoom);
        EXPECT_DOUBLE_EQ(u.at("edge_blend"), c.u_blend);
        EXPECT_DOUBLE_EQ(u.at("edge_blend_bottom"), c.u_bottom);
        EXPECT_DOUBLE_EQ(u.at("edge_crop"), c.u_crop);
        EXPECT_DOUBLE_EQ(u.at("bg_gamma"), 2.2);
        EXPECT_DOUBLE_EQ(u.at("fg_min"), 0.0);
        EXPECT_DOUBLE_EQ(u.at("time"), 0.0);
    }
    // Values given for the gradient must reach the plan unchanged. Here the pass is on although
    // "enabled" is not given for it.
    auto t = example_task();
    t.filters = json{{"enabled", true},
                     {"gradient_bg", {{"sample_size", 8}, {"sample_region", 0.2}, {"corner_offset", 0.01},
                                      {"smoothing_factor", 0.25}, {"cache_gradient", true}}}};
    auto plan = _plan_filter_encode(t, example_ctx(), "ff", "o");
    ASSERT_TRUE(plan.gradient);
    EXPECT_EQ(plan.gradient->sample_size, 8);
    EXPECT_DOUBLE_EQ(plan.gradient->sample_region, 0.2);
    EXPECT_DOUBLE_EQ(plan.gradient->corner_offset, 0.01);
    EXPECT_DOUBLE_EQ(plan.gradient->smoothing_factor, 0.25);
    EXPECT_TRUE(plan.gradient->cache_gradient);
}

// ---- whole runs: real ffmpeg, scripted ffmpeg, no display -------------------------------

#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "engine/task_parameters.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

namespace {

// A DISPLAY that is set but empty counts as no display.
bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would go on.
#define QVR_REQUIRE_DISPLAY()                                                                   \
    do {                                                                                        \
        if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run -a) - GPU path skipped"; \
    } while (0)

// Keeps a share of the process it is given, so a test can still ask about the encoder after the
// run has returned.
struct Holder : ProcessHolder {
    void set_process(std::shared_ptr<Process> p) override {
        ++calls;
        proc = std::move(p);
    }
    int calls = 0;
    std::shared_ptr<Process> proc;
};

// The result and the console lines of one run. has() wants the whole line, has_prefix() only its
// beginning.
struct CapturedRun {
    int result = 0;
    std::vector<std::string> lines;
    bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
    bool has_prefix(const std::string& p) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
    }
};

// Runs f, which must return an int, and collects what it prints. GoogleTest allows one capture of
// standard output at a time, so calls must not be nested.
template <class F>
CapturedRun capture(F f) {
    testing::internal::CaptureStdout();
    CapturedRun r;
    r.result = f();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::string line;
    while (std::getline(in, line)) r.lines.push_back(line);
    return r;
}

struct ProbeResult {
    int width = 0, height = 0, frames = 0;
    std::string codec;
    std::string sar, colours;  // "color_space color_primaries color_transfer color_range"
};

// Has ffprobe decode the stream to count its frames instead of trusting the number in the
// container. When the file cannot be read, nothing is parsed and the sizes stay 0, which then
// fails the caller's comparison.
ProbeResult probe_video(const std::string& path) {
    ProcessOptions o;
    o.argv = {qvr::test::kSystemFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=width,height,nb_read_frames,codec_name,sample_aspect_ratio,color_space,color_primaries,"
              "color_transfer,color_range",
              "-of", "default=noprint_wrappers=1", path};
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    RunResult rr = run_capture(o, 60.0);
    ProbeResult p;
    std::istringstream in(rr.out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "width") p.width = std::stoi(v);
        if (k == "height") p.height = std::stoi(v);
        if (k == "nb_read_frames") p.frames = std::stoi(v);
        if (k == "codec_name") p.codec = v;
        if (k == "sample_aspect_ratio") p.sar = v;
        // The colour values are joined in the order in which ffprobe prints them, so the range
        // comes first, as in "tv bt709 bt709 bt709".
        if (k.rfind("color_", 0) == 0) p.colours += (p.colours.empty() ? "" : " ") + v;
    }
    return p;
}

}  // namespace

TEST(GpuEncodeRun, RealEncodeGivesRightSizeAndFrameCount) {
    QVR_REQUIRE_DISPLAY();
    qvr::test::FfmpegDir dir;
    dir.link_real();
    qvr::test::FfmpegDirScope scope(dir.path());
    qvr::test::TempDir out_dir;
    const std::string clip = qvr::test::portrait_clip(true).string();
    const std::string out = (out_dir / "clip_QVR_encoded.mp4").string();
    json task = {{"file_path", clip},
                 {"output_x", 121},
                 {"output_y", 200},
                 {"video_codec", "libx264"},
                 {"audio_samplerate", 44100},
                 {"adv_preset", "ultrafast"},
                 {"filters",
                  {{"enabled", true},
                   {"gradient_bg", {{"enabled", true}, {"sample_size", 16}, {"sample_region", 0.15},
                                    {"corner_offset", 0.02}, {"smoothing_factor", 0.5}, {"cache_gradient", false}}},
                   {"zoom", {{"enabled", true}, {"zoom_level", 0.9}, {"edge_blend", 0.025},
                             {"edge_blend_bottom", 0.0125}, {"edge_crop", 0.005}}}}}};
    TaskParameters params = TaskParameters::from_dict(task);
    auto ctx = _prepare_encoding_context(params.file_path, params.video_codec, false, 23.0, "ultrafast", "yuv420p", "",
                                         "");
    ASSERT_TRUE(ctx);
    Holder holder;
    std::atomic<int> last_frame{0};
    auto run = capture([&] {
        return _encode_with_filters(params, *ctx, out, &holder, [&](int f) { last_frame = f; }, [](int) {});
    });
    EXPECT_EQ(run.result, 0);
    // Only one of the two child processes is handed to the holder.
    EXPECT_EQ(holder.calls, 1);
    EXPECT_TRUE(run.has("Initializing OpenGL filter processor (120x200)"));
    EXPECT_TRUE(run.has("Filter pipeline initialized successfully"));
    EXPECT_TRUE(run.has("Starting frame-by-frame processing..."));
    EXPECT_TRUE(run.has("Processed 30 frames through filters"));
    EXPECT_TRUE(run.has("Filter encoding complete (input: 0, output: 0)"));
    EXPECT_TRUE(run.has("Filter processor cleaned up"));
    EXPECT_TRUE(run.has_prefix("Output FFmpeg command: "));

    ProbeResult src = probe_video(clip), got = probe_video(out);
    EXPECT_EQ(got.width, 120);
    EXPECT_EQ(got.height, 200);
    EXPECT_EQ(got.codec, "h264");
    // Tagged as the standard path tags it, with square pixels declared.
    EXPECT_EQ(got.colours, "tv bt709 bt709 bt709");
    EXPECT_EQ(got.sar, "1:1");
    EXPECT_GT(src.frames, 20);
    // The same count as in the source shows that no frame was lost or doubled on the way through
    // the filters.
    EXPECT_EQ(got.frames, src.frames);
    EXPECT_GT(last_frame.load(), 0);
}

namespace {

}  // namespace

// An input without sound gets the standard path's silent track, as long as the video,
// also when its length is unknown (a raw stream).
TEST(GpuEncodeRun, InputWithoutSoundGetsASilentTrackAsLongAsTheVideo) {
    QVR_REQUIRE_DISPLAY();
    qvr::test::FfmpegDir dir;
    dir.link_real();
    qvr::test::FfmpegDirScope scope(dir.path());
    qvr::test::TempDir work;
    // A bare H.264 stream has no container that could state a length, which makes it the case of
    // the unknown duration. At 25 frames a second, 1.2 s are 30 frames.
    const std::string raw = (work / "raw.h264").string();
    {
        ProcessOptions o;
        o.argv = {qvr::test::kSystemFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=96x64:rate=25:duration=1.2", "-c:v", "libx264", "-preset", "ultrafast", "-f", "h264",
                  raw};
        // Keeps ffmpeg from reading the standard input of the test program.
        o.stdin_mode = Stdio::Null;
        ASSERT_EQ(run_capture(o, 60.0).returncode, 0);
    }
    // The first clip has no sound but a known length, the second has neither sound nor a known
    // length.
    for (const std::string& clip : {qvr::test::portrait_clip(false).string(), raw}) {
        SCOPED_TRACE(clip);
        const std::string out = (work / (std::to_string(clip.size()) + "_QVR_encoded.mp4")).string();
        json task = {{"file_path", clip},      {"output_x", 96},      {"output_y", 64},
                     {"video_codec", "libx264"}, {"audio_samplerate", 48000}, {"adv_preset", "ultrafast"},
                     {"filters", {{"enabled", true}, {"gradient_bg", {{"enabled", false}}}, {"zoom", {{"enabled", true}}}}}};
        TaskParameters params = TaskParameters::from_dict(task);
        auto ctx = _prepare_encoding_context(params.file_path, params.video_codec, false, 23.0, "ultrafast", "yuv420p",
                                             "", "");
        ASSERT_TRUE(ctx);
        Holder holder;
        auto run = capture([&] { return _encode_with_filters(params, *ctx, out, &holder, [](int) {}, [](int) {}); });
        ASSERT_EQ(run.result, 0);
        const auto [video_s, audio_s] = qvr::test::stream_durations(out);
        EXPECT_GT(video_s, 0.9);
        EXPECT_GT(audio_s, 0.5) << "no silent track";
        // The silence may run past the video by a little, since sound is stored in blocks of
        // samples, but it must not run on without end.
        EXPECT_LT(audio_s, video_s + 0.15);
    }
}

namespace {

// A scripted ffmpeg: the decoder call (no "-progress") writes `decoder_bytes` bytes and
// exits with `decoder_exit`; the encoder call runs `encoder_sh`.
void script_ffmpeg(qvr::test::FfmpegDir& dir, size_t decoder_bytes, int decoder_exit, const std::string& encoder_sh) {
    // Only the encoder command contains "-progress", which is how one script can play both parts.
    // The decoder's bytes are zeros, so its frames are black.
    dir.write_script("ffmpeg", "case \"$*\" in\n"
                               "  *-progress*)\n" +
                                   encoder_sh +
                                   "\n    ;;\n"
                                   "  *)\n"
                                   "    head -c " +
                                   std::to_string(decoder_bytes) + " /dev/zero\n    exit " +
                                   std::to_string(decoder_exit) + "\n    ;;\nesac\n");
}

// The context of small_task's file, whose audio probe gave `audio` already.
EncodingContext fake_ctx(AudioProbe audio = {}) {
    EncodingContext c;
    c.vfps = 25.0;
    c.vdur = 1.0;
    c.encoder = "libx264";
    std::promise<AudioProbe> answer;
    // The answer is set before the future is taken, so the engine never has to wait for it. It
    // stays readable after the promise is gone.
    answer.set_value(std::move(audio));
    // The same name as the file_path in small_task().
    c.audio_probe_path = "in.mov";
    c.audio_probe = answer.get_future().share();
    return c;
}

TaskParameters small_task(int w, int h) {
    return TaskParameters::from_dict(json{{"file_path", "in.mov"}, {"output_x", w}, {"output_y", h},
                                          {"video_codec", "libx264"}, {"audio_samplerate", 48000},
                                          {"filters", {{"enabled", true}}}});
}

}  // namespace

TEST(GpuEncodeRun, ScriptedChildrenDecideTheResult) {
    QVR_REQUIRE_DISPLAY();
    // A frame of 8x4 pixels with three bytes each: 96 bytes.
    const size_t frame = 8 * 4 * 3;
    qvr::test::TempDir tmp;
    const std::string count_file = (tmp / "received").string();
    // Reads its input to the end and notes the number of bytes, so the test knows how much the
    // encoder really received, and then reports progress as ffmpeg would.
    const std::string consume = "    wc -c > '" + count_file + "'\n    echo frame=3\n    echo progress=end\n";
    struct Case {
        const char* name;
        size_t decoder_bytes;
        int decoder_exit;
        std::string encoder_sh;
        int expected;
        std::vector<std::string> lines;
        long long received;  // -1: not checked
    };
    // A run succeeds only if both children exit with 0 and all frames could be delivered. Nothing
    // decoded still counts as success, while an encoder that stops reading after one frame is a
    // failure although it exits with 0. In the fourth row 2 x 96 + 48 = 240 bytes arrive, of which
    // the last 48 are dropped.
    const std::vector<Case> cases = {
        {"three frames, both fine", 3 * frame, 0, consume + "    exit 0", 0,
         {"Finished processing 3 frames", "Filter encoding complete (input: 0, output: 0)"}, 3 * frame},
        {"nothing decoded", 0, 0, consume + "    exit 0", 0,
         {"Finished processing 0 frames", "Filter encoding complete (input: 0, output: 0)"}, 0},
        {"encoder fails", 2 * frame, 0, consume + "    exit 1", -1,
         {"Filter encoding complete (input: 0, output: 1)"}, 2 * frame},
        {"decoder fails after two and a half frames", 2 * frame + frame / 2, 1, consume + "    exit 0", -1,
         {"Warning: Incomplete frame read (48 bytes, expected 96)", "Finished processing 2 frames",
          "Filter encoding complete (input: 1, output: 0)"},
         2 * frame},
        {"encoder goes away early", 400 * frame, 0, "    head -c 96 > /dev/null\n    exit 0", -1,
         {"Output pipe broken, stopping frame processing"}, -1},
    };
    for (const auto& c : cases) {
        qvr::test::FfmpegDir dir;
        script_ffmpeg(dir, c.decoder_bytes, c.decoder_exit, c.encoder_sh);
        qvr::test::FfmpegDirScope scope(dir.path());
        // Removed so that a number left by the case before cannot be taken for this one's. When
        // the file is missing, n below stays -1 and the comparison fails.
        std::remove(count_file.c_str());
        TaskParameters params = small_task(8, 4);
        Holder holder;
        // The two empty callbacks show that a caller need not follow the progress.
        auto run = capture([&] { return _encode_with_filters(params, fake_ctx(), "out.mp4", &holder, {}, {}); });
        EXPECT_EQ(run.result, c.expected) << c.name;
        for (const auto& l : c.lines) EXPECT_TRUE(run.has(l)) << c.name << ": missing " << l;
        EXPECT_TRUE(run.has("Filter processor cleaned up")) << c.name;
        if (c.received >= 0) {
            std::ifstream in(count_file);
            long long n = -1;
            in >> n;
            EXPECT_EQ(n, c.received) << c.name;
        }
        ASSERT_TRUE(holder.proc) << c.name;
        // The run has to wait for the encoder before it returns, also when it failed.
        EXPECT_TRUE(holder.proc->poll().has_value()) << c.name << ": encoder still running";
    }
}

// Needs no display, because the answer about the sound is looked at before OpenGL or ffmpeg are
// started.
TEST(GpuEncodeRun, AnAudioProbeWithoutAnswerFailsTheFileBeforeAnythingStarts) {
    qvr::test::FfmpegDir dir;
    qvr::test::FakeTool ff;
    ff.exit_code = 0;
    dir.fake_ffmpeg(ff);
    qvr::test::FfmpegDirScope scope(dir.path());
    AudioProbe failed;
    failed.failure = "could not check the audio of in.mov: ffprobe exited with status 1";
    failed.log_lines = {"[ffprobe] Error checking audio for in.mov"};
    Holder holder;
    qvr::test::StdoutCapture cap;
    // A try block instead of EXPECT_THROW, so that the message can be compared too.
    try {
        _encode_with_filters(small_task(8, 4), fake_ctx(failed), "o.mp4", &holder, {}, {});
        ADD_FAILURE() << "no ProbeFailed";
    } catch (const ProbeFailed& e) {
        EXPECT_STREQ(e.what(), "could not check the audio of in.mov: ffprobe exited with status 1");
    }
    // The lines kept with the probe's answer are printed when the file's turn comes, and they are
    // the only ones.
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"[ffprobe] Error checking audio for in.mov"});
    EXPECT_TRUE(dir.calls("ffmpeg").empty());
    EXPECT_FALSE(holder.proc);
}

// A width of 1 is rounded down to 0. The run gives up with a single line before it needs a display
// or ffmpeg, and it accepts a null holder.
TEST(GpuEncodeRun, OutputSizeThatRoundsToZero) {
    auto run = capture([&] { return _encode_with_filters(small_task(1, 200), fake_ctx(), "o.mp4", nullptr, {}, {}); });
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.lines, std::vector<std::string>{"Cannot determine output dimensions for filter processing"});
}

TEST(GpuEncodeRun, MissingFfmpegFailsAfterThePipelineIsSetUp) {
    QVR_REQUIRE_DISPLAY();
    qvr::test::FfmpegDir dir;  // holds no executables
    qvr::test::FfmpegDirScope scope(dir.path());
    Holder holder;
    auto run = capture([&] { return _encode_with_filters(small_task(8, 4), fake_ctx(), "o.mp4", &holder, {}, {}); });
    EXPECT_EQ(run.result, -1);
    auto at = [&](const std::string& prefix) {
        return std::find_if(run.lines.begin(), run.lines.end(),
                            [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    auto ready = at("Filter pipeline initialized successfully");
    auto failed = at("Filter encoding failed: ");
    ASSERT_NE(ready, run.lines.end());
    ASSERT_NE(failed, run.lines.end());
    // Both are positions in the same list of lines, so this compares the order in which they were
    // printed.
    EXPECT_LT(ready, failed);
    // The look-up of ffmpeg fails before the commands are printed, and so before any process
    // exists. The processor is still cleaned up.
    EXPECT_FALSE(run.has_prefix("Input FFmpeg command: "));
    EXPECT_TRUE(run.has("Filter processor cleaned up"));
    EXPECT_FALSE(holder.proc);
}

// Body of the no-display child: the probe says no, the filter path fails cleanly, and
// the batch worker falls back to the standard path.
TEST(GpuEncodeNoDisplayChild, Body) {
    // The body only makes sense without a display, so an ordinary run of all tests skips it.
    // FallsBack sets this variable.
    if (!std::getenv("QVR_GPU_ENGINE_CHILD")) GTEST_SKIP() << "helper for GpuEncodeNoDisplay.FallsBack";
    auto avail = _check_filter_availability(json{{"enabled", true}});
    EXPECT_FALSE(avail.first);
    EXPECT_EQ(avail.second, "OpenGL not available on this system");

    auto run = capture([&] { return _encode_with_filters(small_task(8, 4), fake_ctx(), "o.mp4", nullptr, {}, {}); });
    EXPECT_EQ(run.result, -1);
    EXPECT_TRUE(run.has("Initializing OpenGL filter processor (8x4)"));
    EXPECT_TRUE(run.has("Filter encoding failed: Failed to initialize FilterProcessor: Failed to initialize GLFW"));
    EXPECT_TRUE(run.has("Traceback: std::runtime_error: Failed to initialize FilterProcessor: Failed to initialize GLFW"));

    qvr::test::FfmpegDir dir;
    // The fallback does a real encode, so from here on the real tools are needed.
    dir.link_real();
    qvr::test::FfmpegDirScope scope(dir.path());
    qvr::test::TempDir out_dir;
    const std::string out = (out_dir / "fallback.mp4").string();
    json task = {{"file_path", qvr::test::landscape_clip(true).string()},
                 {"output_x", 64},
                 {"output_y", 36},
                 {"video_codec", "libx264"},
                 {"audio_samplerate", 48000},
                 {"adv_preset", "ultrafast"},
                 {"expected_output", out},
                 {"filters", {{"enabled", true}}}};
    auto batch = capture([&] {
        BatchWorkerThread w(json::array({task}));
        w.start();
        w.wait();
        // capture() wants an int. The worker has been waited for by then, so its lines are all in.
        return 0;
    });
    EXPECT_TRUE(batch.has_prefix("[filters][") && std::any_of(batch.lines.begin(), batch.lines.end(), [](const std::string& l) {
        return l.find("Filter processing: OpenGL not available on this system") != std::string::npos;
    }));
    // The batch worker asks about the filters first and, on a no, does not enter the filter path
    // at all.
    EXPECT_FALSE(batch.has_prefix("Initializing OpenGL filter processor"));
    ProbeResult p = probe_video(out);
    // Only the standard path can have written this file, so its size shows that the fallback
    // finished the job.
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 36);
}

// Uses a process of its own, so that the display variables can be taken away without changing them
// for the other tests.
TEST(GpuEncodeNoDisplay, FallsBack) {
    const test::OwnCaseRun r = test::run_own_case(
        "GpuEncodeNoDisplayChild.Body", {{"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt},
                                         {"QVR_GPU_ENGINE_CHILD", std::string("1")},
                                         {"QT_QPA_PLATFORM", std::string("offscreen")}});
    EXPECT_EQ(r.returncode, 0) << r.out;
    // The exit status alone is not enough: GoogleTest also ends with 0 when the named test was
    // skipped or not found, but then it does not report one passed test.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}
