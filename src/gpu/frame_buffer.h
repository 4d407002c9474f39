#pragma once
#include <cstdint>
#include <vector>

namespace qvr {

// One 8-bit frame: height rows of width pixels of `channels` samples (3 = RGB, 4 = RGBA),
// top row first, rows tightly packed.
struct FrameBuffer {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> data;
};

}  // namespace qvr
