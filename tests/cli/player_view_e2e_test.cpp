// What a person sees of the outputs in a player, on both paths of the built program:
// colour bars shown in the colours that were put in, square pixels declared, and an
// interlaced source shown one moment per frame. The pictures are read by mpv (as the
// player shows them), not by the libraries that wrote them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "presets/advanced_settings.h"
#include "support/clips.h"
#include "support/player_view.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Model {
    std::string name;
    int width, height;
};
const Model kPortrait{"QVR-27inch-Portrait", 1080, 1920};
const Model kLandscape{"QVR-27inch-Landscape", 1920, 1080};

enum class Path { Standard, Filters };

std::ostream& operator<<(std::ostream& o, Path p) { return o << (p == Path::Standard ? "Standard" : "Filters"); }

std::string path_name(Path p) { return p == Path::Standard ? "standard path" : "filter path"; }

bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// Runs the program on one input folder, on the given path; the run must succeed.
void encode(const fs::path& in, const fs::path& out, const Model& model, Path path) {
    FfmpegWorkDir work;
    std::vector<std::string> args = {"--input", in.string(), "--output", out.string(), "--model", model.name,
                                     "--disable-cli-progress"};
    if (path == Path::Filters) args.push_back("--enable-filters");
    const ProgramRun r = run_program(args, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(has_line(r.out, "Failed: 0")) << r.out;
}

fs::path output_of(const fs::path& out, const std::string& stem) { return out / (stem + "_QVR_encoded.mp4"); }

void make_lavfi_clip(const std::string& source, const std::vector<std::string>& options, const fs::path& file) {
    std::vector<std::string> argv = {kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", source};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file.string());
    run_tool(argv);
}

std::string field(const json& stream, const char* key) { return stream.value(key, std::string("(absent)")); }

// ---- where the picture lands ----------------------------------------------------------

// Where a picture of pw x ph lands when fitted inside ow x oh, centred.
PixelBox fitted(int pw, int ph, int ow, int oh) {
    if (static_cast<long>(pw) * oh > static_cast<long>(ph) * ow) {
        const double h = static_cast<double>(ph) * ow / pw;
        return {0, (oh - h) / 2, static_cast<double>(ow), h};
    }
    const double w = static_cast<double>(pw) * oh / ph;
    return {(ow - w) / 2, 0, w, static_cast<double>(oh)};
}

// The filter path's zoom with the command line's settings draws the letterboxed frame
// smaller about its centre: a point of the frame lands this much nearer to the centre.
double filter_zoom_factor() {
    const json& zoom = qvr::AdvancedSettings::DEFAULTS()["filters"]["zoom"];
    return zoom["zoom_level"].get<double>() / (1.0 - 2.0 * zoom["edge_crop"].get<double>());
}

PixelBox drawn(const PixelBox& b, const Model& m, Path path) {
    if (path == Path::Standard) return b;
    const double k = filter_zoom_factor(), cx = m.width / 2.0, cy = m.height / 2.0;
    return {cx + (b.x - cx) * k, cy + (b.y - cy) * k, b.w * k, b.h * k};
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

std::string rgb_text(const std::array<double, 3>& c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%.0f,%.0f,%.0f)", c[0], c[1], c[2]);
    return buf;
}

double largest_difference(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    double d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
    return d;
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
