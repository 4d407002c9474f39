// The runner's probe of a file's picture size, on real clips with and without a
// rotation tag.
#include <gtest/gtest.h>

#include "runner/runner.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

using namespace qvr;

// Makes one copy of the same landscape clip per rotation value and checks the size the probe
// reports for it. Quarter turns, 90 and 270, swap 320x180 into 180x320, while 0 and 180 keep it.
TEST(RunnerProbe, QuarterTurnTagGivesThePictureFfmpegDelivers) {
    test::FfmpegDir dir;
    dir.link_real();
    test::FfmpegDirScope scope(dir.path());
    test::TempDir tmp("qvr-runner-probe");
    const auto plain = test::landscape_clip(false);
    for (const auto& [degrees, expected] : std::vector<std::pair<int, std::pair<long long, long long>>>{
             {0, {320, 180}}, {90, {180, 320}}, {180, {320, 180}}, {270, {180, 320}}}) {
        const auto tagged = tmp / ("rot" + std::to_string(degrees) + ".mp4");
        ProcessOptions o;
        // Stream copy leaves the encoded 320x180 frames untouched, so the tag alone can account
        // for a different size.
        o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", plain.string(), "-c", "copy",
                  "-metadata:s:v:0", "rotate=" + std::to_string(degrees), tagged.string()};
        o.stdin_mode = Stdio::Null;
        ASSERT_EQ(run_capture(o, 60.0).returncode, 0);
        test::StdoutCapture quiet;
        EXPECT_EQ(runner::_probe_dims(tagged.string()), expected) << degrees;
    }
}

}  // namespace
