/*
 * Draws HDR test charts by having ffmpeg's geq filter compute the 10-bit code of each pixel and
 * encoding them losslessly, so decoded pixels can be compared with known codes. One clip has a
 * fixed layout with codes from HdrKind; the other converts R'G'B' signals to codes and nests them
 * into expressions. The box functions repeat their clip's layout arithmetic, so both must change
 * together.
 */
#include "support/hdr_clips.h"

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"

#include <cmath>
#include <stdexcept>

namespace qvr::test {

// White is 64 + 876 * 0.75 = 721. Red is the signal (0.75, 0, 0): Y is 0.197, which gives the
// codes 237, 418 and 848.
const HdrKind kHlg{"hlg", "arib-std-b67", 721, {237, 418, 848}};
const HdrKind kPq{"pq", "smpte2084", 573, {198, 439, 772}};

void make_hdr_clip(const HdrKind& k, const std::filesystem::path& file) {
    const std::string w = std::to_string(k.white), ry = std::to_string(k.red[0]), rb = std::to_string(k.red[1]),
                      rr = std::to_string(k.red[2]);
    const std::string in_red = "lt(Y,180)*gte(X,384)*lt(X,512)";
    // Drawn in 4:4:4 so that X and Y mean the same pixel in all three planes; chroma is halved
    // only by the later -pix_fmt. The quotes keep geq's commas from splitting the filter graph.
    // The ramp is 64 at X=0 and 940 at X=639.
    const std::string graph = "nullsrc=s=640x360:r=25,format=yuv444p10le,geq=lum='if(lt(Y,180),if(lt(X,128),64,"
                              "if(lt(X,256),152,if(lt(X,384)," + w + ",if(lt(X,512)," + ry +
                              ",940)))),64+X*876/639)':cb='if(" + in_red + "," + rb + ",512)':cr='if(" + in_red +
                              "," + rr + ",512)'";
    run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", "3",
              "-c:v", "libx265", "-x265-params", "log-level=error:lossless=1", "-pix_fmt", "yuv420p10le",
              "-color_primaries", "bt2020", "-color_trc", k.transfer, "-colorspace", "bt2020nc", "-color_range", "tv",
              file.string()});
}

// Patch 3 spans x 418 to 478, centred in its column of 384 to 512 and away from chroma blended at
// the edges.
PixelBox hdr_patch(int i) { return {128.0 * i + 34, 60, 60, 60}; }

namespace {

// The 10-bit limited-range BT.2020 Y, Cb, Cr codes of an R'G'B' signal.
std::array<int, 3> bt2020_codes(const Signal& s) {
    const double y = 0.2627 * s[0] + 0.6780 * s[1] + 0.0593 * s[2];
    const double cb = (s[2] - y) / 1.8814, cr = (s[0] - y) / 1.4746;
    return {static_cast<int>(std::lround(64 + 876 * y)), static_cast<int>(std::lround(512 + 896 * cb)),
            static_cast<int>(std::lround(512 + 896 * cr))};
}

// geq's value of one plane: the patch's code by row and column.
std::string plane_expression(const HdrPatches& p, int plane) {
    auto row = [&](const std::vector<Signal>& patches) {
        // Left as a quotient for ffmpeg to evaluate, so 640/3 is not cut to 213.
        const std::string width = std::to_string(kHdrWidth) + "/" + std::to_string(patches.size());
        std::string e, close;
        // The last patch is the final else: three patches give
        // if(lt(X,1*640/3),a,if(lt(X,2*640/3),b,c)).
        for (std::size_t i = 0; i + 1 < patches.size(); ++i) {
            e += "if(lt(X," + std::to_string(i + 1) + "*" + width + ")," +
                 std::to_string(bt2020_codes(patches[i])[plane]) + ",";
            close += ")";
        }
        return e + std::to_string(bt2020_codes(patches.back())[plane]) + close;
    };
    return "if(lt(Y," + std::to_string(kHdrHeight / 2) + ")," + row(p.top) + "," + row(p.bottom) + ")";
}

}  // namespace

void make_hdr_patches_clip(const HdrPatches& p, const std::filesystem::path& file) {
    // An empty row must stop here, because plane_expression calls back() on it.
    if (p.top.empty() || p.bottom.empty() || p.top.size() > 10 || p.bottom.size() > 10)
        throw std::invalid_argument("a patch clip holds one to ten patches a row");
    const std::string graph = "nullsrc=s=" + std::to_string(kHdrWidth) + "x" + std::to_string(kHdrHeight) +
                              ":r=25,format=yuv444p10le,geq=lum='" + plane_expression(p, 0) + "':cb='" +
                              plane_expression(p, 1) + "':cr='" + plane_expression(p, 2) + "'";
    run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", "3",
              "-c:v", "libx265", "-x265-params", "log-level=error:lossless=1" + p.x265_params, "-pix_fmt",
              "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", p.transfer, "-colorspace", "bt2020nc",
              "-color_range", "tv", file.string()});
}

PixelBox hdr_patch_of(const HdrPatches& p, bool top, std::size_t i) {
    const double w = static_cast<double>(kHdrWidth) / (top ? p.top.size() : p.bottom.size());
    const double h = kHdrHeight / 2.0;
    // With two patches in the row, patch 1 starts at 320 + 120 = 440 and is 80 wide, so its centre
    // is 480.
    return {w * i + w * 3 / 8, (top ? 0 : h) + h * 3 / 8, w / 4, h / 4};
}

double pq_signal(double nits) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                 c3 = 2392.0 / 4096 * 32;
    // 10000 cd/m2 gives exactly 1; 203 gives about 0.58, which codes to kPq's white of 573.
    const double y = std::pow(nits / 10000.0, m1);
    return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

}  // namespace qvr::test
