// Output names near the folder's name limit and names with characters a card refuses,
// through the built QVREncoder on tiny clips, on ext4, on a FUSE folder that counts as
// exFAT does, and on a real exFAT card (an image on a loop device, mounted with
// exfat-fuse). Every output name is fitted to the folder that receives it: one too long
// is cut at a whole character (the suffixes that keep two inputs apart never push it
// past the limit either), characters the card refuses become "_", the Queued: line
// shows the fitted name, and a name that cannot be fitted fails once, naming the output
// and the cause. A name is too long only when the folder says so, also where it counts
// its limit in UTF-16 units, as exFAT does, and not in bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/cli_test_support.h"
#include "engine/partial_output.h"
#include "support/casefold_folder.h"
#include "support/clips.h"
#include "support/exfat_image.h"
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

const std::string kEmoji = "\xF0\x9F\x98\x80";

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Where a file lies: an ordinary ext4 folder, or the exFAT card.
enum class On { ext4, card };

struct NameRow {
    std::string what;
    std::string input;  // the input's name
    On input_on, output_on;
    std::string output;  // the output's name
};

// The table of names: each is converted into its own output, with its own frames.
std::vector<NameRow> name_rows() {
    return {
        // 255 bytes at most on ext4: 239 letters and "_QVR_encoded.mp4".
        {"250 letters", std::string(250, 'x') + ".mp4", On::ext4, On::ext4,
         std::string(239, 'x') + "_QVR_encoded.mp4"},
        // 255 UTF-16 units at most on exFAT: 119 emoji (238 units) and the 16 of the ending.
        {"125 emoji", times(kEmoji, 125) + ".mp4", On::card, On::card, times(kEmoji, 119) + "_QVR_encoded.mp4"},
        {"a question mark and colons", "What? Part: 1.mp4", On::ext4, On::card, "What_ Part_ 1_QVR_encoded.mp4"},
        {"every refused sign", "a*b \"c\" <d>|e.mp4", On::ext4, On::card, "a_b _c_ _d__e_QVR_encoded.mp4"},
    };
}

TEST(CliFittedNames, EachNameIsFittedToTheFolderThatReceivesItAndConverted) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegWorkDir work;
    TempDir disk("qvr-fitted-names");
    int row_number = 0;
    for (const NameRow& row : name_rows()) {
        SCOPED_TRACE(row.what);
        const int frames = 3 + row_number++;
        const std::string sub = "row" + std::to_string(row_number);
        const fs::path in = (row.input_on == On::card ? card.path() : disk.path()) / sub / "in";
        // On the card the output folder is the one the program makes beside the inputs.
        const fs::path out = row.output_on == On::card
                                 ? (row.input_on == On::card ? in / "QVREncoder_Output" : card / sub / "out")
                                 : disk / sub / "out";
        qvr::test::make_clip({96, 64, false, frames / 10.0, "10"}, in / row.input);
        const ProgramRun r =
            run_program({"--input", in.string(), "--model", kModel, "--output", out.string()}, work.str());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Queued: " + row.input + " -> " + row.output)) << r.out;
        EXPECT_TRUE(has_line(r.out, "Completed: 1/1")) << r.out;
        EXPECT_EQ(names_in(out), (std::set<std::string>{row.output})) << r.out;
        EXPECT_EQ(qvr::test::video_frame_count(out / row.output), frames);
        EXPECT_EQ(r.out.find("Traceback"), std::string::npos) << r.out;
    }
}

// Names that meet once fitted get suffixes of their own: "What? Part: 1" and
// "What: Part? 1" are both "What_ Part_ 1" on the card.
TEST(CliFittedNames, FittedNamesThatMeetGetSuffixesOfTheirOwn) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegWorkDir work;
    TempDir in("qvr-fitted-meeting");
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / "What? Part: 1.mp4");
    qvr::test::make_clip({96, 64, false, 0.7, "10"}, in / "What: Part? 1.mp4");
    const fs::path out = card / "out";
    const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--output", out.string()}, work.str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
    // Named in the order of the input names (":" before "?").
    EXPECT_TRUE(has_line(r.out, "Queued: What: Part? 1.mp4 -> What_ Part_ 1_mp4_QVR_encoded.mp4")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Queued: What? Part: 1.mp4 -> What_ Part_ 1_mp4_2_QVR_encoded.mp4")) << r.out;
    EXPECT_EQ(names_in(out),
              (std::set<std::string>{"What_ Part_ 1_mp4_QVR_encoded.mp4", "What_ Part_ 1_mp4_2_QVR_encoded.mp4"}));
    EXPECT_EQ(qvr::test::video_frame_count(out / "What_ Part_ 1_mp4_QVR_encoded.mp4"), 7);
    EXPECT_EQ(qvr::test::video_frame_count(out / "What_ Part_ 1_mp4_2_QVR_encoded.mp4"), 3);
}

// A name the card refuses for bytes that are no characters at all (not UTF-8) cannot be
// fitted: that file fails before anything is encoded, with one line that names its
// output and the cause, and the other file of the run is converted.
TEST(CliFittedNames, ANameThatCannotBeFittedFailsNamingTheOutputAndTheCause) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    FfmpegWorkDir work;
    TempDir in("qvr-unfitted");
    const std::string bad = "\xFF\xFE";
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / (bad + ".mp4"));
    qvr::test::make_clip({96, 64, false, 0.5, "10"}, in / "good.mp4");
    const fs::path out = card / "out";
    const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--output", out.string()}, work.str());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 1/2")) << r.out;
    const std::string output = (out / (bad + "_QVR_encoded.mp4")).string();
    const std::string line = "[hw][" + bad + ".mp4] No output written to " + output +
                             ": the folder refuses a character of the name (Invalid or incomplete multibyte or "
                             "wide character)";
    EXPECT_TRUE(has_line(r.out, line)) << r.out;
    EXPECT_EQ(count_of(r.out, "refuses a character"), 1u) << r.out;
    EXPECT_EQ(r.out.find("Traceback"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("temporary file"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(out), (std::set<std::string>{"good_QVR_encoded.mp4"}));
    EXPECT_EQ(qvr::test::video_frame_count(out / "good_QVR_encoded.mp4"), 5);
}

// An output folder reached through a link to the inputs' own folder is that folder: the
// output of "A.mp4" there would be the input "A_QVR_encoded.mp4", which stays byte for
// byte; "A.mp4" gets a name of its own.
TEST(CliFittedNames, AnOutputFolderThatLinksToTheInputsFolderMeetsItsInputs) {
    FfmpegWorkDir work;
    TempDir root("qvr-linked-output");
    const fs::path in = root / "clips";
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, in / "A.mp4");
    qvr::test::make_clip({96, 64, false, 0.7, "10"}, in / "A_QVR_encoded.mp4");
    const std::string kept = qvr::test::read_file(in / "A_QVR_encoded.mp4");
    fs::create_directory_symlink(in, root / "link");
    const ProgramRun r =
        run_program({"--input", in.string(), "--model", kModel, "--output", (root / "link").string()}, work.str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Queued: A.mp4 -> A_mp4_QVR_encoded.mp4")) << r.out;
    EXPECT_TRUE(qvr::test::read_file(in / "A_QVR_encoded.mp4") == kept) << "the input was replaced";
    EXPECT_EQ(names_in(in), (std::set<std::string>{"A.mp4", "A_QVR_encoded.mp4", "A_mp4_QVR_encoded.mp4",
                                                   "A_QVR_encoded_QVR_encoded.mp4"}));
    EXPECT_EQ(qvr::test::video_frame_count(in / "A_mp4_QVR_encoded.mp4"), 3);
    EXPECT_EQ(qvr::test::video_frame_count(in / "A_QVR_encoded_QVR_encoded.mp4"), 7);
}

}  // namespace
