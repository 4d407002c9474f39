#pragma once
// A phone-like HDR test clip: 640x360, 10-bit 4:2:0 HEVC (lossless), BT.2020, HLG or PQ,
// three frames. The top half holds five patches, each 128 pixels wide: black, 10 % grey,
// reference white (HLG 75 %, PQ 203 cd/m2), red at reference level and peak white. The
// bottom half is a ramp over the whole signal range, left to right.

#include "support/player_view.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace qvr::test {

struct HdrKind {
    std::string stem;       // "hlg" or "pq"
    std::string transfer;   // ffmpeg's name
    int white;              // 10-bit code of reference white
    std::array<int, 3> red; // 10-bit Y, Cb, Cr of red at reference level
};
extern const HdrKind kHlg;
extern const HdrKind kPq;
constexpr int kHdrWidth = 640, kHdrHeight = 360;

void make_hdr_clip(const HdrKind& kind, const std::filesystem::path& file);

// The middle of patch i (0 black, 1 grey, 2 reference white, 3 red, 4 peak).
PixelBox hdr_patch(int i);

// A clip of two rows of patches, each of the clip's width split into equal columns (at
// most ten a row): 640x360, 10-bit 4:2:0 HEVC (lossless), BT.2020 with the given
// transfer, three frames. A patch is its BT.2020 R'G'B' signal (0..1, limited range
// when coded); `x265_params` are added to libx265's (":max-cll=4000,400" writes the
// content light level).
using Signal = std::array<double, 3>;
struct HdrPatches {
    std::string transfer;  // ffmpeg's name
    std::vector<Signal> top, bottom;
    std::string x265_params;
};
void make_hdr_patches_clip(const HdrPatches& patches, const std::filesystem::path& file);
// The middle of a patch of that clip, a quarter of its size each way.
PixelBox hdr_patch_of(const HdrPatches& patches, bool top, std::size_t i);
// The PQ signal of a light (cd/m2).
double pq_signal(double nits);

}  // namespace qvr::test
