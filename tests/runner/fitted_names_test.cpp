// The runner fits output names to the folder that receives them as the command line
// does: onto a real exFAT card (an image on a loop device, mounted with exfat-fuse), the
// characters that the card refuses become "_".
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "runner/runner_test_support.h"
#include "support/clips.h"
#include "support/exfat_image.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qvr::runnertest;
using qvr::test::TempDir;

TEST(RunnerFittedNames, ANameWithCharactersTheCardRefusesIsConvertedOntoTheCard) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegDir ffdir;
    software_only(ffdir);
    TempDir in("qvr-runner-fitted-in");
    qvr::test::make_clip({96, 64, false, 0.4, "10"}, in / "What? Part: 1.mp4");
    const fs::path out = card / "out";
    fs::create_directories(out);
    const RunnerRun r = run_runner(
        {in.str(), "-o", out.string(), "--model-name", "", "--width", "48", "--height", "48"}, ffdir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[result][What? Part: 1.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("Total: 1  OK: 1  Fail: 0")) << r.out;
    EXPECT_EQ(qvr::test::names_in(out), std::set<std::string>{"What_ Part_ 1_QVR_encoded.mp4"}) << r.out;
    EXPECT_EQ(qvr::test::video_frame_count(out / "What_ Part_ 1_QVR_encoded.mp4"), 4);
}

}  // namespace
