#pragma once
// A phone-like HDR test clip: 640x360, 10-bit 4:2:0 HEVC (lossless), BT.2020, HLG or PQ,
// three frames. The top half holds five patches, each 128 pixels wide: black, 10 % grey,
// reference white (HLG 75 %, PQ 203 cd/m2), red at reference level and peak white. The
// bottom half is a ramp over the whole signal range, left to right.

#include "support/player_view.h"

#include <array>
#include <filesystem>
#include <string>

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

}  // namespace qvr::test
