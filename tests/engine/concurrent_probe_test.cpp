// Probes of several files run at the same time and come back in the order of the files.
#include "engine/engine_log.h"
#include "engine/ffmpeg_engine.h"
#include "engine/task_planning.h"
#include "support/ffmpeg_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <sstream>

namespace {

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;

// An ffprobe that takes half a second, logs "<start ns> <end ns> <last argument>" and
// answers with a document naming the file it was asked about.
void write_slow_ffprobe(FfmpegDir& dir) {
    // The log path goes into the script text in single quotes, so the script writes to the same
    // file whatever its working directory is. intervals() reads it back under the same name.
    const std::string log = (dir / "probe-times").string();
    // The loop without a list walks the script's own arguments, so "last" ends up as the final
    // one, which is the file. The log line is written by one appending echo after the answer, so
    // overlapping probes each add a line of their own.
    dir.write_script("ffprobe",
                     "for a; do last=$a; done\n"
                     "s=$(date +%s%N)\n"
                     "sleep 0.5\n"
                     "printf '{\"streams\":[],\"format\":{\"filename\":\"%s\"}}' \"$last\"\n"
                     "echo \"$s $(date +%s%N) $last\" >> '" + log + "'\n");
}

// One line of the log. Both times are nanoseconds of the system clock, which is what makes times
// from different processes comparable.
struct Interval {
    long long start = 0, end = 0;
    std::string arg;
};

// Lines come in the order the probes ended, not in the order of the files. Reading stops at the
// first line that does not parse, and a missing log gives an empty list, so callers assert the
// size before using it. Arguments must hold no spaces.
std::vector<Interval> intervals(const FfmpegDir& dir) {
    std::vector<Interval> out;
    std::ifstream in(dir / "probe-times");
    for (Interval i; in >> i.start >> i.end >> i.arg;) out.push_back(i);
    return out;
}

TEST(ConcurrentProbes, EightSlowProbesOverlapAndKeepTheFileOrder) {
    FfmpegDir dir;
    write_slow_ffprobe(dir);
    FfmpegDirScope scope(dir.path());
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) paths.push_back("/in/clip" + std::to_string(i) + ".mp4");

    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<planning::ProbeOutcome> got = planning::run_probes(paths);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    ASSERT_EQ(got.size(), paths.size());
    // The fake echoes the file it was given, so this ties result i to path i even when the probes
    // finish in another order.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_FALSE(got[i].error) << i;
        EXPECT_EQ(got[i].document["format"]["filename"], paths[i]) << i;
    }
    // One after the other they would take 4 s.
    EXPECT_LT(took, 8 * 0.5 / 2) << took;
    const auto runs = intervals(dir);
    ASSERT_EQ(runs.size(), paths.size());
    // All runs share one instant exactly when the latest start lies before the earliest end:
    // starts at 0, 10 and 30 ms with ends at 500, 510 and 530 ms give 30 < 500. This is stricter
    // than the time limit above, which four probes at a time would also meet with about 1 s.
    long long latest_start = 0, earliest_end = runs.front().end;
    for (const auto& r : runs) {
        latest_start = std::max(latest_start, r.start);
        earliest_end = std::min(earliest_end, r.end);
    }
    EXPECT_LT(latest_start, earliest_end) << "every probe started before the first one ended";
}

TEST(ConcurrentProbes, MissingFfprobeFailsEveryFileWithItsOwnLookupLines) {
    FfmpegDir dir;  // no ffprobe in it
    FfmpegDirScope scope(dir.path());
    testing::internal::CaptureStdout();
    const auto got = planning::run_probes({"/in/a.mp4", "/in/b.mp4"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "the look-up lines are kept for each file's turn";
    ASSERT_EQ(got.size(), 2u);
    for (const auto& o : got) {
        // The failure travels as an exception pointer, so its type can only be checked by throwing
        // it again.
        EXPECT_THROW(std::rethrow_exception(o.error), FileNotFoundError);
        EXPECT_NE(o.lookup_lines.find("_resolve_cmd('ffprobe') - not cached"), std::string::npos) << o.lookup_lines;
    }
}

TEST(ConcurrentProbes, AFilesStreamAndAudioProbesRunTogether) {
    FfmpegDir dir;
    write_slow_ffprobe(dir);
    FfmpegDirScope scope(dir.path());
    ffmpegUtils::FileProbes p = ffmpegUtils::_start_file_probes("/in/clip.mp4");
    // Each script logs its line just before it ends, so both answers must be in before the log is
    // read.
    p.video.wait();
    p.audio.wait();
    const auto runs = intervals(dir);
    ASSERT_EQ(runs.size(), 2u);
    // Two runs overlap when the later start comes before the earlier end.
    EXPECT_LT(std::max(runs[0].start, runs[1].start), std::min(runs[0].end, runs[1].end));
    EXPECT_FALSE(p.audio.get().has_audio);
    EXPECT_FALSE(p.video.get().vinfo.has_value());
}


// A preview refresh prepares its probes while a batch worker prints: the worker's lines
// reach the console whole and once, and no probe's look-up text holds any of them.
TEST(ConcurrentProbes, AWorkerPrintingDuringThePreparationKeepsItsLinesOnTheConsole) {
    FfmpegDir dir;  // no ffprobe: every preparation writes its look-up lines
    FfmpegDirScope scope(dir.path());
    constexpr int kLines = 3000;
    std::vector<planning::ProbeOutcome> outcomes;
    std::string out;
    {
        StdoutCapture cap;
        // The main thread waits for this flag, so the rounds of probes do not begin before the
        // worker is running.
        std::atomic<bool> started{false};
        std::thread worker([&] {
            started = true;
            for (int i = 0; i < kLines; ++i) engine_log("[worker] line " + std::to_string(i) + " of the batch");
        });
        while (!started) std::this_thread::yield();
        for (int round = 0; round < 40; ++round) {
            for (auto& o : planning::run_probes({"/in/a.mp4", "/in/b.mp4", "/in/c.mp4"})) outcomes.push_back(o);
        }
        // Joined before the text is taken, so that all the worker's lines are in it, and before
        // the flag it refers to goes out of scope.
        worker.join();
        out = cap.text();
    }
    for (const auto& o : outcomes) {
        EXPECT_EQ(o.lookup_lines.find("[worker]"), std::string::npos) << o.lookup_lines;
        EXPECT_NE(o.lookup_lines.find("_resolve_cmd('ffprobe') - not cached"), std::string::npos) << o.lookup_lines;
    }
    // One counter per line number, so a lost line shows as 0 and a doubled one as 2.
    std::vector<int> seen(kLines, 0);
    for (const auto& line : lines_of(out)) {
        if (line.find("[worker]") == std::string::npos) continue;
        int n = -1;
        char tail[32] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "[worker] line %d of the %31s", &n, tail), 2) << line;
        // The number is used as an index into the counters below, so it has to be in range first.
        ASSERT_TRUE(n >= 0 && n < kLines) << line;
        // sscanf ignores whatever follows the last word it reads, so only the whole comparison
        // notices other text joined to the end of the line.
        EXPECT_EQ(line, "[worker] line " + std::to_string(n) + " of the batch");
        ++seen[n];
    }
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[i], 1) << "line " << i;
}

}  // namespace
