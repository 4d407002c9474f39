// Output folders on a case-blind file system (a memory card's FAT or exFAT), stood in
// for by a FUSE folder that looks names up without regard to letter case: inputs whose
// names meet there each get a file of their own. The built QVREncoder runs as a child
// process on tiny clips; the files on the folder are counted and their frames counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cli/cli_test_support.h"
#include "platform/name_fold.h"
#include "support/casefold_folder.h"
#include "support/clips.h"
#include "support/exfat_image.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::TempDir;

const std::string kModel = "QVR-16inch-Portrait-Flipped";

TEST(CliCaseBlindFolder, InputsWhoseNamesMeetGetAFileEachWithItsOwnFrames) {
    const qvr::test::CaseFoldFolder card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegWorkDir work;
    int row = 0;
    for (const auto& [a, b, output_a, output_b] : qvr::test::meeting_names()) {
        SCOPED_TRACE(a + " / " + b);
        TempDir in("qvr-case-in");
        qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / a);
        qvr::test::make_clip({96, 64, false, 0.7, "10"}, in / b);
        const fs::path out = card / ("out" + std::to_string(++row));
        const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--output", out.string()}, work.str());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;

        // "Queued: NAME -> OUTPUT": two outputs whose names stay apart on the card.
        std::map<std::string, std::string> queued;
        std::set<std::string> keys;
        for (const auto& l : lines_of(r.out)) {
            const std::string head = "Queued: ", arrow = " -> ";
            const auto at = l.find(arrow);
            if (l.rfind(head, 0) != 0 || at == std::string::npos) continue;
            queued[l.substr(head.size(), at - head.size())] = l.substr(at + arrow.size());
            keys.insert(qvr::nameFold::fold(l.substr(at + arrow.size())));
        }
        EXPECT_EQ(queued.size(), 2u) << r.out;
        EXPECT_EQ(keys.size(), 2u) << r.out;
        EXPECT_EQ(queued[a], output_a) << r.out;
        EXPECT_EQ(queued[b], output_b) << r.out;

        // On the card: two files, each with its own input's frames.
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(card.backing() / out.filename())) files.insert(e.path().filename());
        EXPECT_EQ(files, (std::set<std::string>{output_a, output_b})) << r.out;
        EXPECT_EQ(qvr::test::video_frame_count(out / output_a), 3) << r.out;
        EXPECT_EQ(qvr::test::video_frame_count(out / output_b), 7) << r.out;
    }
}

// Converted into their own folder on the card: the output name of "Clip.mp4" meets the
// other input "clip_qvr_encoded.mp4" there. That input stays byte for byte, and
// "Clip.mp4" gets a name of its own.
TEST(CliCaseBlindFolder, AnOutputNameThatMeetsAnotherInputGetsANameOfItsOwn) {
    const qvr::test::CaseFoldFolder card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegWorkDir work;
    const fs::path folder = card / "clips";
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, folder / "Clip.mp4");
    qvr::test::make_clip({96, 64, false, 0.7, "10"}, folder / "clip_qvr_encoded.mp4");
    const std::string kept = qvr::test::read_file(folder / "clip_qvr_encoded.mp4");
    const ProgramRun r =
        run_program({"--input", folder.string(), "--model", kModel, "--output", folder.string()}, work.str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Queued: Clip.mp4 -> Clip_mp4_QVR_encoded.mp4")) << r.out;
    EXPECT_TRUE(qvr::test::read_file(folder / "clip_qvr_encoded.mp4") == kept) << "the input was replaced";
    EXPECT_EQ(qvr::test::names_in(card.backing() / "clips"),
              (std::set<std::string>{"Clip.mp4", "clip_qvr_encoded.mp4", "Clip_mp4_QVR_encoded.mp4",
                                     "clip_qvr_encoded_QVR_encoded.mp4"}))
        << r.out;
    EXPECT_EQ(qvr::test::video_frame_count(folder / "Clip_mp4_QVR_encoded.mp4"), 3) << r.out;
    EXPECT_EQ(qvr::test::video_frame_count(folder / "clip_qvr_encoded_QVR_encoded.mp4"), 7) << r.out;
}

// A folder that compares names in its own way: a real exFAT card (exfat-fuse on a loop
// device) reads an overlong "A" (the bytes C1 81) as "A", so the outputs of `A.mp4` and
// of that name land on one file there, which this program's comparison does not
// foresee. The second landing finds a file at its name that was not there when the
// batch began and leaves it: one output with its own input's frames and a clear failure
// of the other input, never "Completed: 2/2" with one output for two. An earlier output
// of that name, there before the batch began, is replaced by the new output of `A.mp4`.
void one_output_per_input_where_the_folder_folds_otherwise(const fs::path& card) {
    FfmpegWorkDir work;
    TempDir in("qvr-overlong-in");
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / "A.mp4");
    qvr::test::make_clip({96, 64, false, 0.5, "10"}, in / "\xC1\x81.mp4");
    const std::map<std::string, long> frames_of = {{"A.mp4", 3}, {"\xC1\x81.mp4", 5}};
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier output there" : "no earlier output");
        const fs::path out = card / (earlier ? "out-earlier" : "out");
        fs::create_directories(out);
        if (earlier) qvr::test::write_file(out / "A_QVR_encoded.mp4", "an earlier output");
        const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--output", out.string()}, work.str());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Completed: 1/2")) << r.out;
        EXPECT_NE(r.out.find("that was not there when the batch began"), std::string::npos) << r.out;
        // The one that landed: with an earlier output, always A.mp4's (it may replace it).
        std::string landed;
        for (const auto& [name, frames] : frames_of)
            if (has_line(r.out, "  [OK] Success: " + name)) landed = name;
        EXPECT_TRUE(!earlier || landed == "A.mp4") << r.out;
        ASSERT_FALSE(landed.empty()) << r.out;
        const std::set<std::string> names = qvr::test::names_in(out);
        ASSERT_EQ(names.size(), 1u) << r.out;
        EXPECT_EQ(qvr::nameFold::fold(*names.begin()), "a_qvr_encoded.mp4");
        EXPECT_EQ(qvr::test::video_frame_count(out / *names.begin()), frames_of.at(landed));
    }
}

TEST(CliExfatCard, NamesThatTheCardAloneTakesForOneNeverGiveOneOutputForTwoInputs) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    one_output_per_input_where_the_folder_folds_otherwise(card.path());
}

// The same on a FUSE folder that folds names in that way and, unlike exfat-fuse, renames
// with RENAME_NOREPLACE itself.
TEST(CliCaseBlindFolder, NamesThatTheFolderAloneTakesForOneNeverGiveOneOutputForTwoInputs) {
    const qvr::test::CaseFoldFolder card(qvr::test::CaseFoldFolder::Folding::OverlongAsLetters);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    one_output_per_input_where_the_folder_folds_otherwise(card.path());
}

}  // namespace

