// Phone HDR clips, DV tapes and full-range SD through the built program, on both paths:
// what the outputs hold, read by the matrix and range of their own tags.
//  - HLG and PQ 10-bit sources into the default 8-bit output are tone-mapped to SDR
//    BT.709: reference white near SDR white, dark greys dark, red red, white bars, a
//    smooth ramp in order, and the two paths alike;
//  - DV (every frame interlaced, bottom field first, while the stream states no field
//    order) comes out deinterlaced and flagged progressive;
//  - full-range SD gives the same colours on both paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/picture_run_support.h"
#include "support/clips.h"
#include "support/hdr_clips.h"
#include "support/player_view.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string tags_of(const json& v) {
    return field(v, "color_space") + " " + field(v, "color_primaries") + " " + field(v, "color_transfer") + " " +
           field(v, "color_range");
}

double lowest(const std::array<double, 3>& c) { return std::min({c[0], c[1], c[2]}); }
double highest(const std::array<double, 3>& c) { return std::max({c[0], c[1], c[2]}); }

// ---- where a source's point lands ---------------------------------------------------

// A box of the source (sw x sh pixels) where it lands in the output of `m`.
PixelBox landed(const PixelBox& src, int sw, int sh, const Model& m, Path path) {
    const PixelBox at = fitted(sw, sh, m.width, m.height);
    const double kx = at.w / sw, ky = at.h / sh;
    return drawn({at.x + src.x * kx, at.y + src.y * ky, src.w * kx, src.h * ky}, m, path);
}

// ---- HDR phone clips ----------------------------------------------------------------------

struct HdrReading {
    std::string tags;
    std::array<double, 3> black, grey, white, red, peak, bars;
    std::vector<double> ramp;  // mean green along the ramp, left to right
};

HdrReading read_hdr(const fs::path& file, const Model& m, Path path) {
    HdrReading r;
    r.tags = tags_of(video_stream_of(file));
    const RgbPicture pic = matrix_picture(file);
    auto at = [&](const PixelBox& src) { return pic.mean(landed(src, kHdrWidth, kHdrHeight, m, path)); };
    r.black = at(hdr_patch(0));
    r.grey = at(hdr_patch(1));
    r.white = at(hdr_patch(2));
    r.red = at(hdr_patch(3));
    r.peak = at(hdr_patch(4));
    // Above the picture, away from the edges the filter path blends.
    r.bars = pic.mean(drawn({m.width * 0.3, 250, m.width * 0.4, 150}, m, path));
    // Away from the picture's sides, which the filter path blends into its background.
    for (int i = 0; i < 40; ++i) r.ramp.push_back(at({48.0 + i * 13.6, 240, 4, 60})[1]);
    return r;
}

class CliHdrSources : public ::testing::TestWithParam<bool> {};

// Into the default 8-bit output, HLG and PQ are tone-mapped to SDR BT.709, alike on both
// paths; the portrait model's bars are SDR white.
TEST_P(CliHdrSources, AreToneMappedToSdrOnBothPaths) {
    const Model& m = GetParam() ? kPortrait : kLandscape;
    TempDir in("qvr-hdr-in");
    make_hdr_clip(kHlg, in / "hlg.mkv");
    make_hdr_clip(kPq, in / "pq.mkv");
    ASSERT_EQ(field(video_stream_of(in / "pq.mkv"), "pix_fmt"), "yuv420p10le");
    std::vector<Path> paths = {Path::Standard};
    if (has_display()) paths.push_back(Path::Filters);
    std::vector<std::vector<HdrReading>> readings;
    for (Path path : paths) {
        TempDir out("qvr-hdr-out");
        encode(in.path(), out.path(), m, path);
        if (HasFatalFailure()) return;
        readings.push_back({});
        for (const HdrKind* k : {&kHlg, &kPq}) {
            SCOPED_TRACE(k->stem + " on the " + path_name(path));
            const HdrReading r = read_hdr(output_of(out.path(), k->stem), m, path);
            EXPECT_EQ(r.tags, "bt709 bt709 bt709 tv");
            EXPECT_TRUE(lowest(r.white) >= 190 && highest(r.white) <= 245) << "reference white " << rgb_text(r.white);
            EXPECT_LT(highest(r.black), 16) << "black " << rgb_text(r.black);
            EXPECT_TRUE(highest(r.grey) < 64 && lowest(r.grey) > highest(r.black)) << "10 % grey " << rgb_text(r.grey);
            EXPECT_TRUE(r.red[0] > 150 && r.red[1] < 50 && r.red[2] < 50) << "red " << rgb_text(r.red);
            EXPECT_GE(lowest(r.peak), lowest(r.white)) << "peak " << rgb_text(r.peak);
            if (m.height > m.width) {
                EXPECT_GE(lowest(r.bars), 250) << "bars " << rgb_text(r.bars);
            }
            for (std::size_t i = 1; i < r.ramp.size(); ++i)
                EXPECT_GE(r.ramp[i], r.ramp[i - 1] - 1.0) << "ramp sample " << i;
            EXPECT_GT(r.ramp.back() - r.ramp.front(), 120);
            readings.back().push_back(r);
        }
    }
    if (readings.size() < 2) GTEST_SKIP() << "no X display (run under xvfb-run -a) - filter path skipped";
    for (std::size_t k = 0; k < 2; ++k) {
        const HdrReading &s = readings[0][k], &f = readings[1][k];
        SCOPED_TRACE(k == 0 ? "hlg: the paths agree" : "pq: the paths agree");
        for (const auto& [name, a, b] : {std::tuple{"black", s.black, f.black}, std::tuple{"grey", s.grey, f.grey},
                                         std::tuple{"white", s.white, f.white}, std::tuple{"red", s.red, f.red},
                                         std::tuple{"peak", s.peak, f.peak}})
            EXPECT_LE(largest_difference(a, b), 5.0) << name << ": standard " << rgb_text(a) << ", filter "
                                                     << rgb_text(b);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CliHdrSources, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Portrait" : "Landscape");
                         });

// ---- reference white at SDR white ---------------------------------------------------------

Signal grey(double v) { return {v, v, v}; }

// The bottom row of the step clips: yellow, cyan, green, red and blue at reference white,
// then a skin tone.
std::vector<Signal> bars_and_skin(double white, const Signal& skin) {
    return {{white, white, 0}, {0, white, white}, {0, white, 0}, {white, 0, 0}, {0, 0, white}, skin};
}
const char* const kBarNames[] = {"yellow", "cyan", "green", "red", "blue"};

struct Apart {
    std::size_t lower, upper;  // steps of the top row
    double at_least;           // luma levels
};
struct Within {
    std::size_t step;
    double low, high;
};
struct StepClip {
    std::string stem;
    std::vector<std::string> steps;  // the top row's grey steps
    HdrPatches patches;
    std::vector<Within> within;
    std::vector<Apart> apart;
    std::size_t mid_grey;  // the step a viewer's player is compared on
    // mpv rolls off towards the same peak: HLG's nominal one, or the one a PQ stream
    // states (for a PQ stream that states none mpv takes PQ's whole 10000 cd/m2).
    bool player_takes_the_peak;
};

const double kHlgWhite = 0.75;
const Signal kHlgSkin{0.62, 0.50, 0.42};
const Signal kPqSkin{0.53, 0.47, 0.44};

const std::vector<StepClip>& step_clips() {
    static const std::vector<StepClip> clips = [] {
        const double pq_white = pq_signal(203);
        std::vector<StepClip> c;
        c.push_back({"hlg",
                     {"10 %", "25 %", "50 %", "75 %", "90 %", "100 %"},
                     {"arib-std-b67",
                      {grey(0.10), grey(0.25), grey(0.50), grey(0.75), grey(0.90), grey(1.00)},
                      bars_and_skin(kHlgWhite, kHlgSkin),
                      ""},
                     {{2, 125, 155}, {3, 190, 240}},
                     {{3, 4, 8}, {4, 5, 3}},
                     2,
                     true});
        c.push_back({"pq",
                     {"92 cd/m2", "203 cd/m2", "1000 cd/m2"},
                     {"smpte2084",
                      {grey(pq_signal(92)), grey(pq_white), grey(pq_signal(1000))},
                      bars_and_skin(pq_white, kPqSkin),
                      ""},
                     {{0, 148, 185}, {1, 190, 240}},
                     {{1, 2, 8}},
                     0,
                     false});
        c.push_back({"pq_maxcll_4000",
                     {"92 cd/m2", "203 cd/m2", "1000 cd/m2", "4000 cd/m2"},
                     {"smpte2084",
                      {grey(pq_signal(92)), grey(pq_white), grey(pq_signal(1000)), grey(pq_signal(4000))},
                      bars_and_skin(pq_white, kPqSkin),
                      ":max-cll=4000,400"},
                     {{0, 148, 185}, {1, 190, 240}},
                     {{1, 2, 8}, {2, 3, 5}},
                     0,
                     true});
        return c;
    }();
    return clips;
}

void make_step_clips(const fs::path& dir) {
    for (const StepClip& c : step_clips()) make_hdr_patches_clip(c.patches, dir / (c.stem + ".mkv"));
}

// A player's luma of an RGB colour (BT.709, limited range): what the output's luma shows
// once a player has clipped it to its display's range.
double shown_luma(const std::array<double, 3>& c) {
    return 16 + 219.0 / 255 * (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]);
}

class CliHdrReferenceWhite : public ::testing::TestWithParam<bool> {};

// HLG and PQ into the default 8-bit output, on both paths: below reference white the
// greys keep their ratio to it, reference white lands near SDR white, and what lies
// above rolls off towards the source's peak (PQ's own where its MaxCLL states one), each
// step brighter than the one before. The saturated bars at reference white keep their
// colour.
TEST_P(CliHdrReferenceWhite, GreyStepsRollOffAboveReferenceWhiteAndBarsKeepTheirColour) {
    const Model& m = GetParam() ? kPortrait : kLandscape;
    TempDir in("qvr-hdr-steps-in");
    make_step_clips(in.path());
    ASSERT_EQ(field(video_stream_of(in / "hlg.mkv"), "pix_fmt"), "yuv420p10le");
    std::vector<Path> paths = {Path::Standard};
    if (has_display()) paths.push_back(Path::Filters);
    for (Path path : paths) {
        TempDir out("qvr-hdr-steps-out");
        encode(in.path(), out.path(), m, path);
        if (HasFatalFailure()) return;
        for (const StepClip& c : step_clips()) {
            SCOPED_TRACE(c.stem + " on the " + path_name(path));
            const fs::path file = output_of(out.path(), c.stem);
            EXPECT_EQ(tags_of(video_stream_of(file)), "bt709 bt709 bt709 tv");
            const RgbPicture pic = matrix_picture(file);
            auto at = [&](bool top, std::size_t i) {
                return pic.mean(landed(hdr_patch_of(c.patches, top, i), kHdrWidth, kHdrHeight, m, path));
            };
            std::vector<double> luma;
            std::string seen;
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                luma.push_back(shown_luma(at(true, i)));
                seen += c.steps[i] + " " + std::to_string(std::lround(luma.back())) + "; ";
            }
            SCOPED_TRACE("luma: " + seen);
            for (const Within& w : c.within)
                EXPECT_TRUE(luma.at(w.step) >= w.low && luma.at(w.step) <= w.high)
                    << c.steps.at(w.step) << " not in " << w.low << "-" << w.high;
            for (const Apart& a : c.apart)
                EXPECT_GE(luma.at(a.upper) - luma.at(a.lower), a.at_least)
                    << c.steps.at(a.upper) << " above " << c.steps.at(a.lower);
            for (std::size_t i = 1; i < luma.size(); ++i)
                EXPECT_GT(luma[i], luma[i - 1]) << c.steps[i] << " after " << c.steps[i - 1];
            for (std::size_t i = 0; i < std::size(kBarNames); ++i) {
                const auto bar = at(false, i);
                EXPECT_LT(lowest(bar), highest(bar) / 2) << kBarNames[i] << " bar " << rgb_text(bar);
            }
        }
    }
    if (paths.size() < 2) GTEST_SKIP() << "no X display (run under xvfb-run -a) - filter path skipped";
}

INSTANTIATE_TEST_SUITE_P(Models, CliHdrReferenceWhite, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Portrait" : "Landscape");
                         });

// mpv's GPU renderer shows the source (its tone map going by the peak the stream
// states, none computed from the frames) and the output with its default options: the
// mid-grey and the skin tone look alike in both, for each source whose peak mpv takes
// as the program does.
TEST(CliHdrViewer, MidGreyAndSkinLookAsTheViewersPlayerShowsTheSource) {
    if (!has_display()) GTEST_SKIP() << "no X display (run under xvfb-run -a)";
    const Model& m = kPortrait;
    TempDir in("qvr-hdr-viewer-in");
    make_step_clips(in.path());
    std::vector<RgbPicture> sources;
    for (const StepClip& c : step_clips())
        sources.push_back(c.player_takes_the_peak ? mpv_gpu_picture(in / (c.stem + ".mkv"), {"--hdr-compute-peak=no"})
                                                  : RgbPicture{});
    for (Path path : {Path::Standard, Path::Filters}) {
        TempDir out("qvr-hdr-viewer-out");
        encode(in.path(), out.path(), m, path);
        if (HasFatalFailure()) return;
        for (std::size_t k = 0; k < step_clips().size(); ++k) {
            const StepClip& c = step_clips()[k];
            if (!c.player_takes_the_peak) continue;
            SCOPED_TRACE(c.stem + " on the " + path_name(path));
            const RgbPicture shown = mpv_gpu_picture(output_of(out.path(), c.stem));
            for (const auto& [name, top, i] : {std::tuple{"mid-grey", true, c.mid_grey},
                                               std::tuple{"skin", false, c.patches.bottom.size() - 1}}) {
                const PixelBox src = hdr_patch_of(c.patches, top, i);
                const auto a = sources[k].mean(src);
                const auto b = shown.mean(landed(src, kHdrWidth, kHdrHeight, m, path));
                EXPECT_LE(largest_difference(a, b), 12.0)
                    << name << ": source " << rgb_text(a) << ", output " << rgb_text(b);
            }
        }
    }
}

// ---- DV -------------------------------------------------------------------------------------

struct DvKind {
    std::string name;
    int width, height;
    std::string field_rate, frame_rate, dv_pix_fmt;
};
const DvKind kPalDv{"Pal", 720, 576, "50", "25", "yuv420p"};
const DvKind kNtscDv{"Ntsc", 720, 480, "60000/1001", "30000/1001", "yuv411p"};

struct DvRow {
    DvKind kind;
    Path path;
};
void PrintTo(const DvRow& row, std::ostream* os) { *os << row.kind.name << " on the " << path_name(row.path); }

class CliDvSource : public ::testing::TestWithParam<DvRow> {};

// A moving picture at the field rate, woven bottom field first into DV, whose stream
// states no field order; and the true picture (the moments of the bottom fields) as its
// own clip. The program gets both: the DV's output comes near the true picture's output
// and is flagged progressive.
TEST_P(CliDvSource, IsDeinterlacedFrameByFrame) {
    const DvRow& row = GetParam();
    if (row.path == Path::Filters && !has_display())
        GTEST_SKIP() << "no X display (run under xvfb-run -a) - filter path skipped";
    const DvKind& k = row.kind;
    TempDir in("qvr-dv-in");
    TempDir out("qvr-dv-out");
    const std::string moving = "testsrc2=size=" + std::to_string(k.width) + "x" + std::to_string(k.height) +
                               ":rate=" + k.field_rate + ",format=yuv420p";
    run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              moving + ",tinterlace=interleave_bottom,setfield=bff", "-frames:v", "10", "-c:v", "dvvideo", "-pix_fmt",
              k.dv_pix_fmt, "-an", (in / "tape.avi").string()});
    run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              moving + ",select=not(mod(n\\,2)),setpts=N/(" + k.frame_rate + ")/TB", "-r", k.frame_rate, "-frames:v",
              "10", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "0", "-pix_fmt", "yuv420p",
              (in / "truth.mp4").string()});
    const json tape = video_stream_of(in / "tape.avi");
    ASSERT_EQ(field(tape, "codec_name"), "dvvideo");
    const std::string order = field(tape, "field_order");
    ASSERT_TRUE(order == "unknown" || order == "(absent)") << order;

    encode(in.path(), out.path(), kLandscape, row.path);
    if (HasFatalFailure()) return;
    const fs::path output = output_of(out.path(), "tape");
    const json v = video_stream_of(output);
    EXPECT_EQ(v.value("field_order", std::string("progressive")), "progressive") << path_name(row.path);
    const std::string flags = run_tool({kSystemFfprobe, "-v", "error", "-select_streams", "v", "-show_entries",
                                        "frame=interlaced_frame", "-of", "csv=p=0", output.string()});
    EXPECT_EQ(flags.find('1'), std::string::npos) << "frames flagged interlaced:\n" << flags;
    // The pictures' luma is compared (DV's chroma, 4:1:1 in NTSC and stored by field, is
    // not the true picture's). Woven and scaled, the output scores near 31 dB against the
    // true picture's output; deinterlaced frame by frame, 35 dB or more.
    const double psnr =
        video_psnr(output, output_of(out.path(), "truth"), "crop=iw/2:ih/2,extractplanes=y");
    EXPECT_GE(psnr, 34.0) << path_name(row.path) << ": PSNR against the true picture " << psnr << " dB";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CliDvSource,
                         ::testing::Values(DvRow{kPalDv, Path::Standard}, DvRow{kPalDv, Path::Filters},
                                           DvRow{kNtscDv, Path::Standard}, DvRow{kNtscDv, Path::Filters}),
                         [](const ::testing::TestParamInfo<DvRow>& info) {
                             return info.param.kind.name +
                                    (info.param.path == Path::Standard ? "Standard" : "Filters");
                         });

// ---- full-range SD --------------------------------------------------------------------------

// Full-range PAL bars give the same colours on the filter path as on the standard path.
TEST(CliFullRangeSd, BothPathsGiveTheSameColours) {
    if (!has_display()) GTEST_SKIP() << "no X display (run under xvfb-run -a) - filter path skipped";
    TempDir in("qvr-fullrange-in");
    run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "smptebars=size=720x576:rate=25", "-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast",
              "-pix_fmt", "yuvj420p", (in / "bars.mp4").string()});
    ASSERT_EQ(field(video_stream_of(in / "bars.mp4"), "color_range"), "pc");
    TempDir standard("qvr-fullrange-std"), filters("qvr-fullrange-flt");
    encode(in.path(), standard.path(), kLandscape, Path::Standard);
    if (HasFatalFailure()) return;
    encode(in.path(), filters.path(), kLandscape, Path::Filters);
    if (HasFatalFailure()) return;
    const RgbPicture s = matrix_picture(output_of(standard.path(), "bars"));
    const RgbPicture f = matrix_picture(output_of(filters.path(), "bars"));
    // The seven bars, and the grey and black patches of the bottom row.
    std::vector<PixelBox> boxes;
    for (int i = 0; i < 7; ++i) boxes.push_back({720.0 * (i + 0.5) / 7 - 12, 150, 24, 60});
    boxes.push_back({720.0 * 4.5 / 7, 520, 30, 30});
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto a = s.mean(landed(boxes[i], 720, 576, kLandscape, Path::Standard));
        const auto b = f.mean(landed(boxes[i], 720, 576, kLandscape, Path::Filters));
        EXPECT_LE(largest_difference(a, b), 5.0) << "patch " << i << ": standard " << rgb_text(a) << ", filter "
                                                 << rgb_text(b);
    }
}

}  // namespace
