// Console lines of the batch run: per-file lines, "## PROGRESS ##," lines with the
// planned or the engine's frame count, and the summary.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli_progress.h"
#include "support/ffmpeg_fixture.h"
#include "toolchain/process_registry.h"

#include <atomic>
#include <thread>

namespace {

using json = nlohmann::ordered_json;

TEST(CliProgressLines, PlannedCountsEngineCountsAndSummary) {
    // The path in/a.mp4 is listed twice with different plans. The expected lines show 12, so the
    // later entry wins, while total_files still counts both and stays 3.
    const json tasks = json::array({json{{"file_path", "in/a.mp4"}, {"plan_frames", 10}},
                                    json{{"file_path", "in/b.mp4"}},
                                    json{{"file_path", "in/a.mp4"}, {"plan_frames", 12}}});
    double now = 100.0;
    std::ostringstream out;
    // The clock lambda reads now by reference, so assigning now later moves the time this object
    // sees.
    qvr::CLIProgress p(tasks, true, out, [&] { return now; });
    EXPECT_EQ(p.total_files, 3);
    p.on_file_started("in/a.mp4", 0, 3);
    p.on_frame_tick(5);
    // A tick past the plan is printed as it stands: 14 of 12, not clamped.
    p.on_frame_tick(14);
    p.on_file_result("in/a.mp4", 0);
    p.on_file_started("in/b.mp4", 1, 3);
    // The task for b.mp4 has no plan_frames, so its total is printed as 0.
    p.on_frame_tick(3);
    p.on_file_result("in/b.mp4", -1);
    // in/c.mp4 is in no task, so its total can come only from the on_frame_plan call, which must
    // precede the tick.
    p.on_file_started("in/c.mp4", 2, 3);
    p.on_frame_plan(45);
    p.on_frame_tick(45);
    p.on_file_result("in/c.mp4", 0);
    // 107.04 - 100.0 is 7.04 s, printed with one decimal as 7.0s.
    now = 107.04;
    p.finish();
    const std::string bar(60, '=');
    EXPECT_EQ(out.str(),
              "[1/3] Processing: a.mp4\n"
              "## PROGRESS ##,1,3,5,12\n"
              "## PROGRESS ##,1,3,14,12\n"
              "  [OK] Success: a.mp4\n"
              "[2/3] Processing: b.mp4\n"
              "## PROGRESS ##,2,3,3,0\n"
              "  [X] Failed: b.mp4\n"
              "[3/3] Processing: c.mp4\n"
              "## PROGRESS ##,3,3,45,45\n"
              "  [OK] Success: c.mp4\n"
              "\n" + bar + "\nBatch Complete!\nCompleted: 2/3\nFailed: 1\nTotal time: 7.0s\n" + bar + "\n");
    EXPECT_EQ(p.completed, 2);
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(p.current_file, "c.mp4");
}

TEST(CliProgressLines, DisabledProgressKeepsTheOtherLines) {
    std::ostringstream out;
    // With the second argument false the tick prints nothing. finish() is not called, so no
    // summary is expected either.
    qvr::CLIProgress p(json::array({json{{"file_path", "a.mp4"}, {"plan_frames", 3}}}), false, out, [] { return 0.0; });
    p.on_file_started("a.mp4", 0, 1);
    p.on_frame_tick(1);
    p.on_file_result("a.mp4", 0);
    EXPECT_EQ(out.str(), "[1/1] Processing: a.mp4\n  [OK] Success: a.mp4\n");
}

}  // namespace

namespace {

// A 300-file batch's progress lines written while another thread logs (the stderr
// drain and the FFmpeg lookup do): every console line stays whole.
TEST(CLIProgressConsole, LinesStayWholeWhileAnotherThreadLogs) {
    nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
    for (int i = 0; i < 300; ++i) tasks.push_back({{"file_path", "/in/clip" + std::to_string(i) + ".mp4"}});
    qvr::test::StdoutCapture cap;
    qvr::CLIProgress progress(tasks, true, std::cout, [] { return 0.0; });
    std::atomic<bool> done{false};
    std::thread logger([&] {
        while (!done.load()) qvr::ffmpeg_process_manager::_log("[LOGGING]   is_compiled() = False");
    });
    // finish() is left out here, as its blank line and bars would match none of the accepted
    // shapes below.
    for (int i = 0; i < 300; ++i) {
        progress.on_file_started("/in/clip" + std::to_string(i) + ".mp4", i, 300);
        progress.on_frame_tick(i);
        progress.on_file_result("/in/clip" + std::to_string(i) + ".mp4", 0);
    }
    // The logger loops until this flag is set, so it must come before join() or the test would
    // hang.
    done.store(true);
    logger.join();
    int processing = 0;
    for (const auto& line : cap.lines()) {
        // Only the log line is compared in full. The others are matched by their start or a
        // marker, so text glued to their end passes this test.
        const bool whole = line == "[LOGGING]   is_compiled() = False" ||
                           (line.rfind("[", 0) == 0 && line.find("] Processing: clip") != std::string::npos) ||
                           line.rfind("## PROGRESS ##,", 0) == 0 || line.rfind("  [OK] Success: clip", 0) == 0;
        EXPECT_TRUE(whole) << line;
        if (line.find("] Processing: clip") != std::string::npos) {
            ++processing;
            // This catches a tail glued to a Processing line, which must end with the clip's name.
            EXPECT_EQ(line.substr(line.size() - 4), ".mp4") << line;
        }
    }
    // A Processing line broken inside its marker would not be counted, so the total must match the
    // 300 files started.
    EXPECT_EQ(processing, 300);
}

}  // namespace
