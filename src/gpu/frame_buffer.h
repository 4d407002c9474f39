#pragma once
#include <cstddef>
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

// `pixels` RGB pixels as RGBA with an opaque alpha sample (255) each.
inline void widen_to_rgba(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba) {
    for (std::size_t i = 0; i < pixels; ++i, rgb += 3, rgba += 4) {
        rgba[0] = rgb[0];
        rgba[1] = rgb[1];
        rgba[2] = rgb[2];
        rgba[3] = 255;
    }
}

// R, G and B of `pixels` RGBA pixels.
inline void keep_rgb(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
    for (std::size_t i = 0; i < pixels; ++i, rgba += 4, rgb += 3) {
        rgb[0] = rgba[0];
        rgb[1] = rgba[1];
        rgb[2] = rgba[2];
    }
}

}  // namespace qvr
