#pragma once
// A video file's pictures as a player shows them, not as the libraries that wrote it
// decode them by default: mpv's own picture of a frame (its colour reading, tags or
// guesses by size, and its conversion for the display), and a second reading with
// ffmpeg decoding explicitly with the matrix and range the stream's tags, or its size
// when untagged, imply. Means of rectangles and the PSNR between two videos.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvr::test {

// A rectangle of a picture in pixels (fractions allowed; the mean takes the whole
// pixels whose centres fall inside).
struct PixelBox {
    double x = 0, y = 0, w = 0, h = 0;
};

// An 8-bit RGB picture, rows top to bottom, three bytes a pixel.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    std::array<int, 3> at(int x, int y) const;
    // The mean red, green and blue of the box (throws std::runtime_error when it holds no
    // pixel of the picture).
    std::array<double, 3> mean(const PixelBox& box) const;
};

// The first video stream of a file as ffprobe -show_streams reports it (throws
// std::runtime_error when there is none).
nlohmann::ordered_json video_stream_of(const std::filesystem::path& file);

// The matrix a player decodes a stream with: "bt709", "bt601", "bt2020", "smpte240m" or
// "fcc" from its colour tag; untagged, "bt601" when the picture is SD-sized (at most 576
// lines and less than 1280 wide, sides swapped by a quarter-turn tag), else "bt709".
std::string implied_matrix(const nlohmann::ordered_json& stream);
// "pc" for a full-range stream, else "tv".
std::string implied_range(const nlohmann::ordered_json& stream);

// mpv's picture of the frame it shows at `seconds` (precise seek), written by its image
// output with no configuration, no sound and no hardware decoding; throws
// std::runtime_error when mpv fails or writes nothing.
RgbPicture mpv_picture(const std::filesystem::path& file, double seconds = 0.0);

// The frame at `seconds` decoded by the system ffmpeg to RGB with the implied matrix
// and range (scale=in_color_matrix=...:in_range=...,format=rgb24).
RgbPicture matrix_picture(const std::filesystem::path& file, double seconds = 0.0);

// The mean PSNR (dB) over all frames of two videos of the same size and frame count, by
// ffmpeg's psnr filter, after `prepare` (a filter chain such as "crop=100:100", or
// "null") applied to both.
double video_psnr(const std::filesystem::path& a, const std::filesystem::path& b,
                  const std::string& prepare = "null");

}  // namespace qvr::test
