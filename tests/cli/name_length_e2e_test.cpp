// Output names near the folder's name limit, through the built QVREncoder on tiny
// clips: the suffixes that keep two inputs apart never push an output past the limit
// (the stem is cut short, at the start of a character, instead), and a name is too
// long only when the folder says so, also where it counts its limit in UTF-16 units,
// as exFAT does, and not in bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/cli_test_support.h"
#include "engine/partial_output.h"
#include "support/casefold_folder.h"
#include "support/clips.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::names_in;
using qvr::test::TempDir;

const std::string kModel = "QVR-16inch-Portrait-Flipped";

std::string times(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// Two inputs whose names differ only in letter case, with stems of 236 or 237 bytes:
// each alone keeps its plain output name (252 or 253 bytes), but the suffixes that keep
// them apart ("_mp4", "_mp4_2") would take both past the folder's 255 bytes. Each is
// converted, its stem cut short to a whole character, the outputs still apart.
TEST(CliNameLength, InputsKeptApartBySuffixesAreBothConvertedWithinTheLimit) {
    FfmpegWorkDir work;
    struct Row {
        const char* what;
        std::string a, b;          // the two stems; a sorts first
        std::string out_a, out_b;  // the stems in their output names
    };
    const std::string e_acute = "\xC3\xA9", E_acute = "\xC3\x89", smile = "\xF0\x9F\x98\x80";
    const std::vector<Row> rows = {
        {"letters", std::string(236, 'A'), std::string(236, 'a'), std::string(235, 'A'), std::string(233, 'a')},
        {"two-byte letters", times(E_acute, 118), times(e_acute, 118), times(E_acute, 117), times(e_acute, 116)},
        {"four-byte characters", "X" + times(smile, 59), "x" + times(smile, 59), "X" + times(smile, 58),
         "x" + times(smile, 58)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir in("qvr-long-pair-in");
        TempDir out("qvr-long-pair-out");
        ASSERT_EQ(::pathconf(out.str().c_str(), _PC_NAME_MAX), 255);
        qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / (row.a + ".mp4"));
        qvr::test::make_clip({96, 64, false, 0.7, "10"}, in / (row.b + ".mp4"));
        const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--output", out.str()}, work.str());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
        const std::string name_a = row.out_a + "_mp4_QVR_encoded.mp4";
        const std::string name_b = row.out_b + "_mp4_2_QVR_encoded.mp4";
        EXPECT_TRUE(has_line(r.out, "Queued: " + row.a + ".mp4 -> " + name_a)) << r.out;
        EXPECT_TRUE(has_line(r.out, "Queued: " + row.b + ".mp4 -> " + name_b)) << r.out;
        EXPECT_EQ(names_in(out.path()), (std::set<std::string>{name_a, name_b})) << r.out;
        EXPECT_EQ(qvr::test::video_frame_count(out / name_a), 3);
        EXPECT_EQ(qvr::test::video_frame_count(out / name_b), 7);
    }
}

// A card that counts 255 UTF-16 units (a FUSE folder that counts as exFAT does, while
// pathconf still says 255): names of 200 two- or three-byte letters, or of 100 emoji
// (two units each), are more than 255 bytes but fit it, and so do their outputs (216
// units) and the hidden files beside them (222 units). Each is converted, and so is one
// whose output name would be past 255 units, its name cut to fit.
TEST(CliNameLength, NamesThatACardCountingUtf16UnitsTakesAreConverted) {
    const qvr::test::CaseFoldFolder card(qvr::test::CaseFoldFolder::Names::Exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    ASSERT_EQ(::pathconf(card.path().c_str(), _PC_NAME_MAX), 255);
    FfmpegWorkDir work;
    const fs::path folder = card / "clips";
    const std::vector<std::string> stems = {times("\xC3\xA9", 200), times("\xE2\x82\xAC", 200),
                                            times("\xF0\x9F\x98\x80", 100)};
    std::set<std::string> outputs;
    int frames = 0;
    for (const std::string& stem : stems) {
        qvr::test::make_clip({96, 64, false, 0.1 * (++frames + 1), "10"}, folder / (stem + ".mp4"));
        outputs.insert(stem + "_QVR_encoded.mp4");
    }
    const ProgramRun r = run_program({"--input", folder.string(), "--model", kModel}, work.str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 3/3")) << r.out;
    EXPECT_EQ(r.out.find("File name too long"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(folder / "QVREncoder_Output"), outputs) << r.out;
    frames = 0;
    for (const std::string& stem : stems)
        EXPECT_EQ(qvr::test::video_frame_count(folder / "QVREncoder_Output" / (stem + "_QVR_encoded.mp4")),
                  ++frames + 1)
            << stem.size() << " bytes";
    // A name past 255 units is cut, at a whole character, until the card takes it.
    const std::string too_long = times("\xC3\xA9", 240);
    const std::string fitted = times("\xC3\xA9", 239) + "_QVR_encoded.mp4";
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, card / "long" / (too_long + ".mp4"));
    const ProgramRun l = run_program({"--input", (card / "long").string(), "--model", kModel}, work.str());
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    EXPECT_TRUE(has_line(l.out, "Completed: 1/1")) << l.out;
    EXPECT_TRUE(has_line(l.out, "Queued: " + too_long + ".mp4 -> " + fitted)) << l.out;
    EXPECT_EQ(names_in(card / "long" / "QVREncoder_Output"), std::set<std::string>{fitted});
    EXPECT_EQ(qvr::test::video_frame_count(card / "long" / "QVREncoder_Output" / fitted), 3);
}

}  // namespace
