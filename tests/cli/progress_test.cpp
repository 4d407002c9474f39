// Console lines of the batch run: per-file lines, "## PROGRESS ##," lines with the
// planned or the engine's frame count, and the summary.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli_progress.h"

namespace {

using json = nlohmann::ordered_json;

TEST(CliProgressLines, PlannedCountsEngineCountsAndSummary) {
    const json tasks = json::array({json{{"file_path", "in/a.mp4"}, {"plan_frames", 10}},
                                    json{{"file_path", "in/b.mp4"}},
                                    json{{"file_path", "in/a.mp4"}, {"plan_frames", 12}}});
    double now = 100.0;
    std::ostringstream out;
    qvr::CLIProgress p(tasks, true, out, [&] { return now; });
    EXPECT_EQ(p.total_files, 3);
    p.on_file_started("in/a.mp4", 0, 3);
    p.on_frame_tick(5);
    p.on_frame_tick(14);
    p.on_file_result("in/a.mp4", 0);
    p.on_file_started("in/b.mp4", 1, 3);
    p.on_frame_tick(3);
    p.on_file_result("in/b.mp4", -1);
    p.on_file_started("in/c.mp4", 2, 3);
    p.on_frame_plan(45);
    p.on_frame_tick(45);
    p.on_file_result("in/c.mp4", 0);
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
    qvr::CLIProgress p(json::array({json{{"file_path", "a.mp4"}, {"plan_frames", 3}}}), false, out, [] { return 0.0; });
    p.on_file_started("a.mp4", 0, 1);
    p.on_frame_tick(1);
    p.on_file_result("a.mp4", 0);
    EXPECT_EQ(out.str(), "[1/1] Processing: a.mp4\n  [OK] Success: a.mp4\n");
}

}  // namespace
