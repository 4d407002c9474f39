// A stop before the batch has begun: the built program, stopped while it probes a
// folder of 300 files, ends as a stopped batch does, with its summary, status 1 and no
// child left, soon after the signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/stuck_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvr::test::TempDir;

TEST(CliPlanningStop, ASignalWhileTheFolderIsProbedEndsWithTheSummaryAndStatusOne) {
    TempDir root("qvr-plan-stop");
    qvr::test::make_slow_probe_folder(root / "in", root / "tools", 300);
    for (const auto& [sig, name] : qvr::test::kStopSignals) {
        SCOPED_TRACE(name);
        const fs::path out = root / ("out-" + name);
        const qvr::test::StopWhilePlanning r = qvr::test::stop_while_planning(
            {QVR_EXECUTABLE, "--input", (root / "in").string(), "--model", "QVR-27inch-Portrait", "--output",
             out.string()},
            root / "tools", sig);
        // Its lines from before the signal are all there, then the summary.
        qvr::test::expect_ended_in_order(r,
                                         {"Found 300 video file(s)",
                                          std::string("[cli] ") + name + " received, stopping the batch",
                                          "Batch Complete!", "Completed: 0/300"},
                                         {"Queued:"});
        EXPECT_TRUE(fs::is_empty(out)) << "nothing is written";
    }
}

}  // namespace
