// The runner's output folder on a case-blind file system (a memory card's FAT or
// exFAT), stood in for by a FUSE folder that looks names up without regard to letter
// case: files of two subfolders whose names meet there are both converted, each to a
// file of its own, named as the command line names them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "runner/runner_test_support.h"
#include "support/casefold_folder.h"
#include "support/clips.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qvr::runnertest;
using qvr::test::TempDir;

TEST(RunnerCaseBlindFolder, FilesWhoseNamesMeetAreBothConvertedEachToItsOwnFile) {
    const qvr::test::CaseFoldFolder card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegDir ffdir;
    software_only(ffdir);
    int row = 0;
    for (const auto& [a, b, output_a, output_b] : qvr::test::meeting_names()) {
        SCOPED_TRACE(a + " / " + b);
        TempDir in("qvr-runner-case-in");
        qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / "sub1" / a);
        qvr::test::make_clip({96, 64, false, 0.7, "10"}, in / "sub2" / b);
        const fs::path out = card / ("out" + std::to_string(++row));
        fs::create_directories(out);
        const RunnerRun r = run_runner(
            {in.str(), "-o", out.string(), "--model-name", "", "--width", "48", "--height", "48"}, ffdir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.has("[result][" + a + "] code=0")) << r.out;
        EXPECT_TRUE(r.has("[result][" + b + "] code=0")) << r.out;
        EXPECT_TRUE(r.has("Total: 2  OK: 2  Fail: 0")) << r.out;

        // On the card: two files, each with its own input's frames.
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(card.backing() / out.filename())) files.insert(e.path().filename());
        EXPECT_EQ(files, (std::set<std::string>{output_a, output_b})) << r.out;
        EXPECT_EQ(qvr::test::video_frame_count(out / output_a), 3) << r.out;
        EXPECT_EQ(qvr::test::video_frame_count(out / output_b), 7) << r.out;
    }
}

// A file whose output would land on another input of the run there, one spelled in
// another letter case, gets a name of its own: the input stays byte for byte.
TEST(RunnerCaseBlindFolder, AnOutputThatWouldReplaceAnInputInAnotherCaseGetsANameOfItsOwn) {
    const qvr::test::CaseFoldFolder card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegDir ffdir;
    software_only(ffdir);
    const fs::path tree = card / "tree";
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, tree / "x.mp4");
    const fs::path earlier = qvr::test::make_clip({96, 64, false, 0.7, "10"}, tree / "X_QVR_encoded.mp4");
    const std::string earlier_bytes = qvr::test::read_file(earlier);
    const RunnerRun r = run_runner(
        {tree.string(), "-o", tree.string(), "--model-name", "", "--width", "48", "--height", "48"}, ffdir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[result][x.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("[result][X_QVR_encoded.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("Total: 2  OK: 2  Fail: 0")) << r.out;
    EXPECT_TRUE(qvr::test::read_file(earlier) == earlier_bytes) << "the input was replaced";
    EXPECT_EQ(qvr::test::names_in(card.backing() / "tree"),
              (std::set<std::string>{"x.mp4", "X_QVR_encoded.mp4", "x_mp4_QVR_encoded.mp4",
                                     "X_QVR_encoded_QVR_encoded.mp4"}));
    EXPECT_EQ(qvr::test::video_frame_count(tree / "x_mp4_QVR_encoded.mp4"), 3);
    EXPECT_EQ(qvr::test::video_frame_count(tree / "X_QVR_encoded_QVR_encoded.mp4"), 7);
}

// On a folder that compares names otherwise than the runner (it reads an overlong "A",
// the bytes C1 81, as "A", as exfat-fuse does), the outputs of `A.mp4` and of that name
// land on one file. The second finds a file there that appeared after the run began and
// leaves it: that file fails, the other keeps its own output, never one output for two
// with every file "OK".
TEST(RunnerCaseBlindFolder, NamesThatTheFolderAloneTakesForOneNeverGiveOneOutputForTwoFiles) {
    const qvr::test::CaseFoldFolder card(qvr::test::CaseFoldFolder::Folding::OverlongAsLetters);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegDir ffdir;
    software_only(ffdir);
    TempDir in("qvr-runner-overlong-in");
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / "A.mp4");
    qvr::test::make_clip({96, 64, false, 0.5, "10"}, in / "\xC1\x81.mp4");
    const fs::path out = card / "out";
    fs::create_directories(out);
    const RunnerRun r = run_runner(
        {in.str(), "-o", out.string(), "--model-name", "", "--width", "48", "--height", "48"}, ffdir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.has("Total: 2  OK: 1  Fail: 1")) << r.out;
    const bool a_landed = r.has("[result][A.mp4] code=0");
    EXPECT_NE(a_landed, r.has("[result][\xC1\x81.mp4] code=0")) << r.out;
    const std::set<std::string> names = qvr::test::names_in(out);
    ASSERT_EQ(names.size(), 1u) << r.out;
    EXPECT_EQ(qvr::test::video_frame_count(out / *names.begin()), a_landed ? 3 : 5) << r.out;
}

}  // namespace
