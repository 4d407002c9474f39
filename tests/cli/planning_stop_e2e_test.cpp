// A stop before the batch has begun: the built program, stopped while it probes a
// folder of 300 files, ends as a stopped batch does, with its summary, status 1 and no
// child left, soon after the signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/stuck_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvr::test::TempDir;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CliPlanningStop, ASignalWhileTheFolderIsProbedEndsWithTheSummaryAndStatusOne) {
    TempDir root("qvr-plan-stop");
    qvr::test::make_slow_probe_folder(root / "in", root / "tools", 300);
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const fs::path out = root / ("out-" + std::string(name));
        const qvr::test::StopWhilePlanning r = qvr::test::stop_while_planning(
            {QVR_EXECUTABLE, "--input", (root / "in").string(), "--model", "QVR-27inch-Portrait", "--output",
             out.string()},
            root / "tools", sig);
        std::string text;
        for (const auto& l : r.lines) text += l + "\n";
        ASSERT_TRUE(r.probed) << text;
        ASSERT_TRUE(r.status.has_value()) << "still running 30 s after the signal\n" << text;
        EXPECT_EQ(*r.status, 1) << text;
        // The probes under way are killed and no other starts: it ends well within the
        // bound, on its own.
        EXPECT_LT(r.seconds_after_signal, 5.0) << text;
        EXPECT_TRUE(r.children_left.empty()) << "a child was left";
        EXPECT_TRUE(has_line(r.lines, std::string("[cli] ") + name + " received, stopping the batch")) << text;
        EXPECT_TRUE(has_line(r.lines, "Batch Complete!")) << text;
        EXPECT_TRUE(has_line(r.lines, "Completed: 0/300")) << text;
        // Its lines from before the signal are all there.
        EXPECT_TRUE(has_line(r.lines, "Found 300 video file(s)")) << text;
        EXPECT_EQ(text.find("Queued:"), std::string::npos) << text;
        EXPECT_EQ(text.find("[stop] The run had not stopped"), std::string::npos) << text;
        EXPECT_TRUE(fs::is_empty(out)) << "nothing is written";
    }
}

}  // namespace
