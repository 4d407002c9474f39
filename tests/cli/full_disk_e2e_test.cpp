// The built QVREncoder writing to a small file system that fills up: ffmpeg 5.1 exits 0
// after it fails to write the index at the end, which must never pass for a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cli/cli_test_support.h"
#include "support/clips.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::TempDir;

const std::string kModel = "QVR-16inch-Portrait-Flipped";

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

bool has_line_with(const std::string& text, const std::string& prefix, const std::string& part) {
    for (const auto& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) return true;
    return false;
}

TEST(CliFullDisk, AFullDiskFailsTheFileAndKeepsTheEarlierOutputByteForByte) {
    FfmpegWorkDir work;
    TempDir in("qvr-full-in");
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 1.0;
    const fs::path clip = qvr::test::make_clip(spec, in / "A.mp4");
    TempDir good("qvr-full-good");
    const ProgramRun first =
        run_program({"--input", clip.string(), "--model", kModel, "--output", good.str()}, work.str());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string earlier = qvr::test::read_file(good / "A_QVR_encoded.mp4");
    ASSERT_FALSE(earlier.empty());

    bool trailer_failed = false;  // the case where ffmpeg exits 0
    for (const double share : {0.1, 0.5, 0.7}) {
        SCOPED_TRACE("free space " + std::to_string(share) + " of one output");
        qvr::test::SmallDisk disk(earlier.size() * 2 + 1024 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
        qvr::test::write_file(disk / "A_QVR_encoded.mp4", earlier);
        disk.leave_free(static_cast<std::uint64_t>(share * static_cast<double>(earlier.size())));

        const ProgramRun r =
            run_program({"--input", clip.string(), "--model", kModel, "--output", disk.path().string()}, work.str());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "  [X] Failed: A.mp4")) << r.out;
        EXPECT_TRUE(has_line(r.out, "Completed: 0/1")) << r.out;
        EXPECT_TRUE(has_line_with(r.out, "[hw][A.mp4] No output written to " + (disk / "A_QVR_encoded.mp4").string(),
                                  "No space left on device"))
            << r.out;
        EXPECT_TRUE(qvr::test::read_file(disk / "A_QVR_encoded.mp4") == earlier) << "the earlier output changed";
        EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"A_QVR_encoded.mp4", "filler"}));
        if (r.out.find("ffmpeg could not write it: Error writing trailer") != std::string::npos) trailer_failed = true;
    }
    // libx265's output varies a little in size from run to run: the points stay well
    // below one output, and one of them at least fails only at the index.
    EXPECT_TRUE(trailer_failed) << "no point reached the failed write of the index";
}

}  // namespace
