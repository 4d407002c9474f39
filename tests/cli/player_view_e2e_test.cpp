// What a person sees of the outputs in a player, on both paths of the built program:
// colour bars shown in the colours that were put in, square pixels declared, and an
// interlaced source shown one moment per frame. The pictures are read by mpv (as the
// player shows them), not by the libraries that wrote them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/picture_run_support.h"
#include "support/clips.h"
#include "support/player_view.h"
#include "support/temp_dir.h"
#include "toolchain/ffmpeg_utils.h"

namespace {

using namespace qvr::clitest;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

void make_lavfi_clip(const std::string& source, const std::vector<std::string>& options, const fs::path& file) {
    std::vector<std::string> argv = {kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", source};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    run_tool(argv);
}

// ---- colour bars ------------------------------------------------------------------------

struct Bars {
    std::string source;  // lavfi source name
    int width, height;
    double first, step;  // centre of the first of the seven bars and the bars' pitch, as parts of the width
    double row;          // a height inside the bars, as a part of the height
};
// smptebars: seven bars over the width in the top two thirds.
const Bars kSdBars{"smptebars", 720, 576, 1.0 / 14, 1.0 / 7, 1.0 / 3};
// smptehdbars: seven bars between two eighths of grey, in the top seven twelfths.
const Bars kHdBars{"smptehdbars", 1920, 1080, 1.0 / 8 + 3.0 / 56, 3.0 / 28, 0.3};

// A square in the middle of bar i, a quarter of a bar wide, inside a picture drawn at `at`.
PixelBox bar_box(const Bars& bars, int i, const PixelBox& at) {
    const double side = at.w * bars.step / 4;
    const double cx = at.x + at.w * (bars.first + i * bars.step), cy = at.y + at.h * bars.row;
    return {cx - side / 2, cy - side / 2, side, side};
}

// Levels per channel that two readings of one colour may differ by.
constexpr double kFewLevels = 6.0;

// The mean colour of each bar of an input and of its output as one reader gives them,
// the largest difference of a channel over the bars, and a table of both for a message.
struct BarsReading {
    double worst = 0;
    std::string text;
};

BarsReading read_bars(const Bars& bars, const std::string& reader, const RgbPicture& in, const PixelBox& in_box,
                      const RgbPicture& out, const PixelBox& out_box) {
    BarsReading r;
    for (int i = 0; i < 7; ++i) {
        const auto was = in.mean(bar_box(bars, i, in_box));
        const auto is = out.mean(bar_box(bars, i, out_box));
        const double d = largest_difference(was, is);
        r.worst = std::max(r.worst, d);
        char line[40];
        std::snprintf(line, sizeof line, " off by %.0f\n", d);
        r.text += "  " + reader + " bar " + std::to_string(i + 1) + ": input " + rgb_text(was) + ", output " +
                  rgb_text(is) + line;
    }
    return r;
}

struct BarsRow {
    std::string name;
    Bars bars;
    std::vector<std::string> tags;  // the input's colour tags, as ffmpeg output options
    std::string expected_input_space;
    Model model;
    Path path;
    // The output's primaries and transfer: the input's own (its matrix becomes BT.709).
    std::string primaries = "bt709", transfer = "bt709";
};

std::ostream& operator<<(std::ostream& o, const BarsRow& row) { return o << row.name; }

const std::vector<std::string> kBt709Tags = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                             "-color_trc", "bt709", "-color_range", "tv"};
const std::vector<std::string> kSmpte170mTags = {"-colorspace", "smpte170m", "-color_primaries", "smpte170m",
                                                 "-color_trc", "smpte170m", "-color_range", "tv"};

std::vector<BarsRow> bars_rows() {
    std::vector<BarsRow> rows;
    for (Path path : {Path::Standard, Path::Filters}) {
        const std::string on = path == Path::Standard ? "Standard" : "Filters";
        // PAL-sized bars on the landscape model, HD bars on the portrait one (1080x608).
        rows.push_back({"SdUntagged" + on, kSdBars, {}, "(absent)", kLandscape, path, "bt470bg", "bt709"});
        rows.push_back({"SdBt601Tagged" + on, kSdBars, kSmpte170mTags, "smpte170m", kLandscape, path, "smpte170m",
                        "smpte170m"});
        rows.push_back({"HdUntagged" + on, kHdBars, {}, "(absent)", kPortrait, path});
        rows.push_back({"HdBt709Tagged" + on, kHdBars, kBt709Tags, "bt709", kPortrait, path});
    }
    return rows;
}

void make_bars(const Bars& bars, const std::vector<std::string>& tags, const fs::path& file) {
    std::vector<std::string> options = {"-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p"};
    options.insert(options.end(), tags.begin(), tags.end());
    make_lavfi_clip(bars.source + "=size=" + std::to_string(bars.width) + "x" + std::to_string(bars.height) +
                        ":rate=25",
                    options, file);
}

class CliColourBars : public ::testing::TestWithParam<BarsRow> {};

// Every output has the BT.709 matrix and carries the input's primaries and transfer,
// declares square pixels, and shows the input's colours where the picture lies.
TEST_P(CliColourBars, ThePlayerShowsTheColoursThatWentIn) {
    const BarsRow& row = GetParam();
    if (row.path == Path::Filters && !has_display())
        GTEST_SKIP() << "no X display (run under xvfb-run -a) - filter path skipped";
    TempDir in("qvr-bars-in");
    TempDir out("qvr-bars-out");
    const fs::path input = in / "bars.mp4";
    make_bars(row.bars, row.tags, input);
    // The input is what its name says.
    ASSERT_EQ(field(video_stream_of(input), "color_space"), row.expected_input_space);

    encode(in.path(), out.path(), row.model, row.path);
    if (HasFatalFailure()) return;
    const fs::path output = output_of(out.path(), "bars");
    const json v = video_stream_of(output);
    EXPECT_EQ("space " + field(v, "color_space") + ", primaries " + field(v, "color_primaries") + ", transfer " +
                  field(v, "color_transfer") + ", range " + field(v, "color_range"),
              "space bt709, primaries " + row.primaries + ", transfer " + row.transfer + ", range tv")
        << path_name(row.path);
    EXPECT_EQ(field(v, "sample_aspect_ratio"), "1:1") << path_name(row.path);

    ASSERT_EQ(v.value("width", 0), row.model.width);
    ASSERT_EQ(v.value("height", 0), row.model.height);
    const PixelBox whole{0, 0, static_cast<double>(row.bars.width), static_cast<double>(row.bars.height)};
    const PixelBox box = drawn(fitted(row.bars.width, row.bars.height, row.model.width, row.model.height),
                               row.model, row.path);
    const BarsReading shown = read_bars(row.bars, "mpv", mpv_picture(input), whole, mpv_picture(output), box);
    const BarsReading decoded =
        read_bars(row.bars, "matrix", matrix_picture(input), whole, matrix_picture(output), box);
    // A player that converts the primaries for the display (mpv) and one that decodes
    // by the matrix alone differ on SD sources; the output must be right in one of them
    // on every bar.
    EXPECT_TRUE(shown.worst <= kFewLevels || decoded.worst <= kFewLevels)
        << "on the " << path_name(row.path) << "\n" << shown.text << decoded.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, CliColourBars, ::testing::ValuesIn(bars_rows()),
                         [](const ::testing::TestParamInfo<BarsRow>& info) { return info.param.name; });

// The second reading of the pictures agrees with mpv where no primaries are converted,
// and the matrix it reads by goes by the tags, else by the picture's size.
TEST(PlayerReading, TheMatrixReadingAgreesWithMpvOnHdBars) {
    TempDir in("qvr-reading");
    for (const auto& tags : {std::vector<std::string>{}, kBt709Tags}) {
        SCOPED_TRACE(tags.empty() ? "untagged" : "tagged BT.709");
        const fs::path input = in / "bars.mp4";
        make_bars(kHdBars, tags, input);
        const RgbPicture mpv = mpv_picture(input);
        const RgbPicture ffmpeg = matrix_picture(input);
        const PixelBox whole{0, 0, 1920, 1080};
        for (int i = 0; i < 7; ++i) {
            const auto a = mpv.mean(bar_box(kHdBars, i, whole)), b = ffmpeg.mean(bar_box(kHdBars, i, whole));
            EXPECT_LE(largest_difference(a, b), 3.0) << "bar " << i + 1 << ": mpv " << rgb_text(a) << ", ffmpeg "
                                                     << rgb_text(b);
        }
    }
}

TEST(PlayerReading, TheMatrixGoesByTagsElseBySize) {
    struct Case {
        json stream;
        std::string matrix;
    };
    const json quarter_turn = {{"side_data_type", "Display Matrix"}, {"rotation", -90}};
    const Case cases[] = {
        {{{"width", 720}, {"height", 576}}, "bt601"},
        {{{"width", 720}, {"height", 480}}, "bt601"},
        {{{"width", 1024}, {"height", 576}}, "bt601"},
        {{{"width", 1280}, {"height", 576}}, "bt709"},
        {{{"width", 720}, {"height", 578}}, "bt709"},
        {{{"width", 1920}, {"height", 1080}}, "bt709"},
        {{{"width", 576}, {"height", 720}, {"side_data_list", {quarter_turn}}}, "bt601"},
        {{{"width", 576}, {"height", 720}}, "bt709"},
        {{{"width", 720}, {"height", 576}, {"color_space", "bt709"}}, "bt709"},
        {{{"width", 1920}, {"height", 1080}, {"color_space", "bt470bg"}}, "bt601"},
        {{{"width", 1920}, {"height", 1080}, {"color_space", "smpte170m"}}, "bt601"},
        {{{"width", 3840}, {"height", 2160}, {"color_space", "bt2020nc"}}, "bt2020"},
        {{{"width", 720}, {"height", 576}, {"color_space", "unknown"}}, "bt601"},
    };
    for (const auto& c : cases) EXPECT_EQ(implied_matrix(c.stream), c.matrix) << c.stream.dump();
    EXPECT_EQ(implied_range(json{{"color_range", "pc"}}), "pc");
    EXPECT_EQ(implied_range(json{{"color_range", "tv"}}), "tv");
    EXPECT_EQ(implied_range(json::object()), "tv");
}

// ---- the same bars in every player -------------------------------------------------------

// A source of 75 % bars and how it is stored: its displayed size, its colour tags, and
// a quarter-turn tag (the picture then stored on its side, so that it is displayed
// upright).
struct PlayerSource {
    int width, height;              // as displayed
    std::vector<std::string> tags;  // ffmpeg output options
    bool quarter_turn = false;
};

struct PlayerRow {
    std::string name;
    PlayerSource source;
    Model model;
    Path path;
};

std::ostream& operator<<(std::ostream& o, const PlayerRow& row) { return o << row.name; }

// smptebars at the displayed size, three frames of H.264; a quarter-turned source is
// drawn turned clockwise and tagged to be turned back when shown.
void make_player_source(const PlayerSource& s, const fs::path& file) {
    std::vector<std::string> options = {"-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                        "yuv420p"};
    options.insert(options.end(), s.tags.begin(), s.tags.end());
    const fs::path drawn_file = s.quarter_turn ? fs::path(file.string() + ".unturned.mp4") : file;
    make_lavfi_clip("smptebars=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) + ":rate=25" +
                        (s.quarter_turn ? ",transpose=clock" : ""),
                    options, drawn_file);
    if (s.quarter_turn) {
        // The rotation tag is written when the stream is copied.
        run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-i", drawn_file.string(), "-c", "copy",
                  "-metadata:s:v:0", "rotate=90", file.string()});
        fs::remove(drawn_file);
    }
    const json v = video_stream_of(file);
    if (v.value("width", 0) != (s.quarter_turn ? s.height : s.width) ||
        v.value("height", 0) != (s.quarter_turn ? s.width : s.height) ||
        s.quarter_turn != qvr::ffmpegUtils::_rotation_swaps_sides(v))
        throw std::runtime_error("the source is not stored as asked: " + v.dump());
}

std::vector<PlayerRow> player_rows() {
    const std::vector<std::string> bt601_hd = {"-colorspace", "smpte170m", "-color_primaries", "smpte170m",
                                               "-color_trc", "smpte170m", "-color_range", "tv"};
    const std::vector<std::string> srgb = {"-color_trc", "iec61966-2-1"};
    std::vector<PlayerRow> rows;
    for (Path path : {Path::Standard, Path::Filters}) {
        const std::string on = path == Path::Standard ? "Standard" : "Filters";
        rows.push_back({"PalUntagged" + on, {720, 576, {}}, kLandscape, path});
        rows.push_back({"Ntsc480Untagged" + on, {720, 480, {}}, kLandscape, path});
        rows.push_back({"Ntsc486Untagged" + on, {720, 486, {}}, kLandscape, path});
        rows.push_back({"HdTaggedBt601" + on, {1920, 1080, bt601_hd}, kPortrait, path});
        rows.push_back({"SdTaggedSrgb" + on, {720, 576, srgb}, kLandscape, path});
        // Stored 640x480, shown 480x640: the players read it as the SD picture it is stored as.
        rows.push_back({"SdQuarterTurned" + on, {480, 640, {}, true}, kPortrait, path});
    }
    return rows;
}

// smptebars of any size: seven bars over the width in the top two thirds.
Bars smpte_bars(int width, int height) { return {"smptebars", width, height, 1.0 / 14, 1.0 / 7, 1.0 / 3}; }

// The largest difference of a channel over the seven bars of two pictures of one size.
double bars_difference(const RgbPicture& a, const RgbPicture& b) {
    const Bars bars = smpte_bars(a.width, a.height);
    const PixelBox whole{0, 0, static_cast<double>(a.width), static_cast<double>(a.height)};
    return read_bars(bars, "", a, whole, b, whole).worst;
}

// The players differ as they are meant to: of two clips with the same pixels, matrix and
// transfer, one tagged with EBU primaries and one with BT.709 ones, only the
// colour-managed player shows the two differently.
TEST(PlayerReading, OnlyTheColourManagedPlayerAdaptsPrimaries) {
    TempDir in("qvr-players-reading");
    const std::vector<std::string> base = {"-colorspace", "bt709", "-color_trc", "bt709", "-color_range", "tv"};
    PlayerSource ebu{720, 576, base}, bt709{720, 576, base};
    ebu.tags.insert(ebu.tags.end(), {"-color_primaries", "bt470bg"});
    bt709.tags.insert(bt709.tags.end(), {"-color_primaries", "bt709"});
    make_player_source(ebu, in / "ebu.mp4");
    make_player_source(bt709, in / "bt709.mp4");
    const auto difference = [&](Player player) {
        return bars_difference(player_picture(player, in / "ebu.mp4"), player_picture(player, in / "bt709.mp4"));
    };
    EXPECT_LE(difference(Player::MpvGpu), 1.0) << player_name(Player::MpvGpu) << " adapts primaries";
    EXPECT_LE(difference(Player::GStreamer), 1.0) << player_name(Player::GStreamer) << " adapts primaries";
    EXPECT_GE(difference(Player::MpvTargetBt709), 10.0)
        << player_name(Player::MpvTargetBt709) << " shows both primaries alike";
}

struct GuessCase {
    std::string name;
    PlayerSource untagged;
    std::vector<std::string> guessed;  // the tags the players are expected to read it by
};

std::ostream& operator<<(std::ostream& o, const GuessCase& c) { return o << c.name; }

class PlayerGuesses : public ::testing::TestWithParam<GuessCase> {};

// An untagged picture is shown as the same picture tagged with the matrix and primaries
// its stored size implies: BT.601 at SD sizes with EBU primaries at 576 lines and SMPTE C
// at 480 and 486, also when a quarter-turn shows it taller than wide; BT.709 above.
TEST_P(PlayerGuesses, AnUntaggedPictureByItsStoredSize) {
    const GuessCase& c = GetParam();
    TempDir in("qvr-players-guess");
    PlayerSource tagged = c.untagged;
    tagged.tags = c.guessed;
    make_player_source(c.untagged, in / "untagged.mp4");
    make_player_source(tagged, in / "tagged.mp4");
    for (Player player : kPlayers) {
        const double d =
            bars_difference(player_picture(player, in / "untagged.mp4"), player_picture(player, in / "tagged.mp4"));
        EXPECT_LE(d, 2.0) << player_name(player);
    }
}

std::vector<GuessCase> guess_cases() {
    const auto tags = [](const std::string& matrix, const std::string& primaries) {
        return std::vector<std::string>{"-colorspace", matrix, "-color_primaries", primaries};
    };
    return {{"Pal", {720, 576, {}}, tags("bt470bg", "bt470bg")},
            {"Ntsc480", {720, 480, {}}, tags("smpte170m", "smpte170m")},
            {"Ntsc486", {720, 486, {}}, tags("smpte170m", "smpte170m")},
            {"QuarterTurnedSd", {480, 640, {}, true}, tags("smpte170m", "smpte170m")},
            {"Hd", {1280, 720, {}}, tags("bt709", "bt709")}};
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlayerGuesses, ::testing::ValuesIn(guess_cases()),
                         [](const ::testing::TestParamInfo<GuessCase>& info) { return info.param.name; });

// A player that cannot show a file says which player failed and on what file, never
// gives a picture.
TEST(PlayerReading, AFailingPlayerSaysWhy) {
    TempDir in("qvr-players-fail");
    const fs::path junk = in / "junk.mp4";
    std::ofstream(junk) << "not a video";
    const auto failure = [&](Player player) {
        try {
            const RgbPicture p = player_picture(player, junk);
            return "a " + std::to_string(p.width) + "x" + std::to_string(p.height) + " picture";
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    };
    const std::pair<Player, std::string> named[] = {
        {Player::MpvGpu, "mpv's GPU renderer on " + junk.string() + " failed"},
        {Player::GStreamer, "GStreamer on " + junk.string() + " failed"},
        {Player::MpvTargetBt709, "mpv's GPU renderer on " + junk.string() + " failed"}};
    for (const auto& [player, start] : named) EXPECT_THAT(failure(player), ::testing::StartsWith(start));
}

class CliPlayersShowTheSourcesBars : public ::testing::TestWithParam<PlayerRow> {};

// Each player shows the output's 75 % bars as it shows the source's, whether it adapts
// primaries or not.
TEST_P(CliPlayersShowTheSourcesBars, WithinAFewLevelsInEachPlayer) {
    const PlayerRow& row = GetParam();
    TempDir in("qvr-players-in");
    TempDir out("qvr-players-out");
    const fs::path input = in / "bars.mp4";
    make_player_source(row.source, input);
    encode(in.path(), out.path(), row.model, row.path);
    if (HasFatalFailure()) return;
    const fs::path output = output_of(out.path(), "bars");

    const Bars bars = smpte_bars(row.source.width, row.source.height);
    const PixelBox whole{0, 0, static_cast<double>(row.source.width), static_cast<double>(row.source.height)};
    const PixelBox box = drawn(fitted(row.source.width, row.source.height, row.model.width, row.model.height),
                               row.model, row.path);
    for (Player player : kPlayers) {
        const RgbPicture was = player_picture(player, input);
        const RgbPicture is = player_picture(player, output);
        ASSERT_EQ(std::make_pair(was.width, was.height), std::make_pair(row.source.width, row.source.height))
            << player_name(player) << " on the source";
        ASSERT_EQ(std::make_pair(is.width, is.height), std::make_pair(row.model.width, row.model.height))
            << player_name(player) << " on the output";
        const BarsReading r = read_bars(bars, player_name(player), was, whole, is, box);
        EXPECT_LE(r.worst, kFewLevels) << "on the " << path_name(row.path) << "\n" << r.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CliPlayersShowTheSourcesBars, ::testing::ValuesIn(player_rows()),
                         [](const ::testing::TestParamInfo<PlayerRow>& info) { return info.param.name; });

// ---- an interlaced source ---------------------------------------------------------------

class CliInterlacedSource : public ::testing::TestWithParam<Path> {};

// A PAL 25i clip made from a moving 50p picture, top field first, and the true picture
// (the 50p frames of the top fields) go through the program alike: the output of the
// interlaced clip is flagged progressive, keeps its frames, and comes near the true
// picture's output, where the two fields woven together and scaled as one frame do not.
TEST_P(CliInterlacedSource, IsDeinterlacedBeforeItIsScaled) {
    const Path path = GetParam();
    if (path == Path::Filters && !has_display())
        GTEST_SKIP() << "no X display (run under xvfb-run -a) - filter path skipped";
    TempDir in("qvr-interlaced-in");
    TempDir out("qvr-interlaced-out");
    const std::string moving = "testsrc2=size=720x576:rate=50,format=yuv420p";
    const std::vector<std::string> x264 = {"-t", "0.4", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "12"};
    std::vector<std::string> woven = x264;
    woven.insert(woven.end(), {"-flags", "+ilme+ildct", "-top", "1", "-field_order", "tt"});
    make_lavfi_clip(moving + ",tinterlace=interleave_top,setfield=tff", woven, in / "woven.mp4");
    std::vector<std::string> truth = x264;
    truth.insert(truth.begin(), {"-r", "25"});
    make_lavfi_clip(moving + ",select=not(mod(n\\,2)),setpts=N/25/TB", truth, in / "truth.mp4");
    const json source = video_stream_of(in / "woven.mp4");
    ASSERT_EQ(field(source, "field_order"), "tt");
    ASSERT_EQ(field(source, "avg_frame_rate"), "25/1");

    encode(in.path(), out.path(), kLandscape, path);
    if (HasFatalFailure()) return;
    const fs::path output = output_of(out.path(), "woven");
    const json v = video_stream_of(output);
    EXPECT_EQ(v.value("field_order", std::string("progressive")), "progressive") << path_name(path);
    EXPECT_EQ(field(v, "avg_frame_rate"), "25/1");
    const std::string count = run_tool({kSystemFfprobe, "-v", "error", "-count_frames", "-select_streams", "V",
                                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", output.string()});
    EXPECT_EQ(count, "10\n");
    // Woven and scaled, the output scores near 31 dB against the true picture's output;
    // deinterlaced first, near 36 dB. The middle of the picture box is compared.
    const double psnr = video_psnr(output, output_of(out.path(), "truth"), "crop=iw/2:ih/2");
    EXPECT_GT(psnr, 33.5) << path_name(path) << ": PSNR against the true picture " << psnr << " dB";
}

INSTANTIATE_TEST_SUITE_P(Paths, CliInterlacedSource, ::testing::Values(Path::Standard, Path::Filters),
                         [](const ::testing::TestParamInfo<Path>& info) {
                             return std::string(info.param == Path::Standard ? "Standard" : "Filters");
                         });

}  // namespace
