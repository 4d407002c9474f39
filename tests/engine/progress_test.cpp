/*
 * Exercises the reader that turns ffmpeg's key=value progress lines into frame and percentage
 * callbacks, and the function that picks the frame rate to emit. Most stream tests feed lines from
 * an in-memory queue; one runs a real shell child, with its error output drained by a separate
 * thread. The callbacks append to vectors, so the tests check which values arrived and in what
 * order.
 */
#include "engine/ffmpeg_engine.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace qvr;
using namespace qvr::ffmpegUtils;

namespace {

// Frames and percentages are kept apart, so the order between the two kinds is not recorded.
struct Seen {
    std::vector<int> frames;
    std::vector<int> pcts;
};

// An empty optional tells the reader that input has ended. The callbacks hold references to
// locals, so they are valid only during this call.
Seen read_script(std::vector<std::string> lines, std::optional<double> duration) {
    std::deque<std::string> q(lines.begin(), lines.end());
    Seen seen;
    _read_progress_stream(
        [&]() -> std::optional<std::string> {
            if (q.empty()) return std::nullopt;
            std::string l = q.front();
            q.pop_front();
            return l;
        },
        duration, [&](int f) { seen.frames.push_back(f); }, [&](int p) { seen.pcts.push_back(p); });
    return seen;
}

TEST(ProgressStream, PercentagesRoundHalfEvenAndClamp) {
    // 8 s: 1000000 us -> 12.5 -> 12, 1080000 -> 13.5 -> 14, 7999999 -> 99 (not 100), negative -> 0
    auto seen = read_script({"out_time_ms=1000000", "out_time_ms=1080000", "out_time_ms=7999999",
                             "out_time_ms=-5000", "out_time_ms=9000000", "progress=continue"},
                            8.0);
    EXPECT_EQ(seen.pcts, (std::vector<int>{12, 14, 99, 0, 99}));
}

// Spaces around keys and values are ignored, and N/A yields no callback. Reading stops at
// progress=end, so frame 99 and the 3 s mark are not reported.
TEST(ProgressStream, BlanksBadValuesAndEndMarker) {
    auto seen = read_script({"  frame=   12  ", "fps=25.0", "out_time_ms=N/A", "frame=N/A", "",
                             "speed=  14x", "out_time_ms=   2000000", "progress=continue", "frame=30",
                             "   progress=end  ", "frame=99", "out_time_ms=3000000"},
                            4.0);
    EXPECT_EQ(seen.frames, (std::vector<int>{12, 30}));
    EXPECT_EQ(seen.pcts, (std::vector<int>{50}));
}

// A percentage needs a positive duration to divide by; absent, zero and negative ones all leave
// the frame callbacks working.
TEST(ProgressStream, NoDurationMeansFramesOnly) {
    for (std::optional<double> d : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-3.0)}) {
        auto seen = read_script({"frame=1", "out_time_ms=500000", "frame=2", "progress=end"}, d);
        EXPECT_EQ(seen.frames, (std::vector<int>{1, 2}));
        EXPECT_TRUE(seen.pcts.empty());
    }
}

// The stray byte is dropped, so the first line still reads as frame=5. Frame 7 arrives although
// both callbacks threw before it, and the exception from the line source ends the reading without
// reaching the test.
TEST(ProgressStream, InvalidUtf8AndThrowingCallbacksAreTolerated) {
    std::deque<std::string> q{std::string("fra\xffme=5"), "frame=6", "out_time_ms=1000000", "frame=7"};
    std::vector<int> frames;
    int pct_calls = 0;
    _read_progress_stream(
        [&]() -> std::optional<std::string> {
            if (q.empty()) throw std::runtime_error("broken pipe");
            auto l = q.front();
            q.pop_front();
            return l;
        },
        2.0,
        [&](int f) {
            frames.push_back(f);
            if (f == 6) throw std::runtime_error("slot failed");
        },
        [&](int) {
            ++pct_calls;
            throw std::runtime_error("slot failed");
        });
    EXPECT_EQ(frames, (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(pct_calls, 1);
}

TEST(ProgressStream, RealChildWithDrainThread) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c",
              "printf 'frame=3\\nout_time_ms=  500000\\nprogress=end\\nframe=9\\n'; printf 'bad thing\\n\\n' >&2"};
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    auto proc = Process::spawn(o);
    // Capture starts before the drain thread, which prints to stdout, and is read only after the
    // join; otherwise its line could be missed. The blank stderr line prints nothing.
    testing::internal::CaptureStdout();
    auto drain = _drain_stderr_async(proc);
    EXPECT_EQ(drain->name(), "stderr-drain");
    std::vector<int> frames, pcts;
    _read_progress_lines(proc, 1.0, [&](int f) { frames.push_back(f); }, [&](int p) { pcts.push_back(p); },
                         {drain});
    proc->wait();
    drain->join(5.0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(drain->is_alive());
    EXPECT_EQ(frames, (std::vector<int>{3}));
    EXPECT_EQ(pcts, (std::vector<int>{50}));
    EXPECT_EQ(out, "[ffmpeg-stderr] bad thing\n");
}

// A given rate wins over the probed one, and zero counts as given. With null, avg_frame_rate is
// used, and an unusable fraction or null stream info emits nothing.
TEST(CalculateAndEmitFps, ForcedAndProbedRates) {
    using json = nlohmann::ordered_json;
    std::vector<double> got;
    auto sig = [&](double v) { got.push_back(v); };
    _calculate_and_emit_fps(json::object(), json(0), sig);
    _calculate_and_emit_fps({{"avg_frame_rate", "25/1"}}, json(30), sig);
    _calculate_and_emit_fps({{"avg_frame_rate", "30000/1001"}}, json(nullptr), sig);
    _calculate_and_emit_fps({{"avg_frame_rate", "0/0"}}, json(nullptr), sig);
    _calculate_and_emit_fps({{"avg_frame_rate", "abc"}}, json(nullptr), sig);
    _calculate_and_emit_fps({{"avg_frame_rate", "1/2/3"}}, json(nullptr), sig);
    _calculate_and_emit_fps(json(nullptr), json(nullptr), sig);
    _calculate_and_emit_fps(json::object(), json("24"), sig);
    // Eight calls give four values. This must be an ASSERT, since the indexing below would
    // otherwise run past a shorter vector.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 0.0);
    EXPECT_EQ(got[1], 30.0);
    EXPECT_EQ(got[2], 30000.0 / 1001.0);
    EXPECT_EQ(got[3], 24.0);
    EXPECT_THROW(_calculate_and_emit_fps(json::object(), json("fast"), sig), std::invalid_argument);
}

}  // namespace
