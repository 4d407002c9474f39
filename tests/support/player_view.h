#pragma once
// A video file's pictures as a player shows them, not as the libraries that wrote it
// decode them by default: mpv's own picture of a frame (its colour reading, tags or
// guesses by size, and its conversion for the display), and a second reading with
// ffmpeg decoding explicitly with the matrix and range the stream's tags, or its size
// when untagged, imply. The first frame as three players show it on screen: mpv's GPU
// renderer with its default options, GStreamer's videoconvert, and mpv managing colours
// for a BT.709 display. Means of rectangles and the PSNR between two videos.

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

// Three players that show a file each in their own way. MpvGpu: mpv's GPU renderer
// (OpenGL through EGL on the X display) with its default options, which decodes by the
// matrix and shows the pixels as they are, adapting no primaries (only BT.2020 ones are
// mapped). GStreamer: decodebin and videoconvert, which also go by the matrix alone.
// MpvTargetBt709: the same renderer told the display's primaries are BT.709
// (--target-prim=bt.709), so that it maps a source's primaries to them. A stream
// without colour tags is read by each as its stored size implies.
enum class Player { MpvGpu, GStreamer, MpvTargetBt709 };
inline constexpr Player kPlayers[] = {Player::MpvGpu, Player::GStreamer, Player::MpvTargetBt709};
std::string player_name(Player player);

// The first frame of a file as the player shows it, in its display orientation (a
// rotation tag applied), at the video's own size. Throws std::runtime_error, with the
// player's messages, when the player is missing, fails or writes no picture, and when
// mpv has no X display (DISPLAY unset; run under xvfb-run -a).
RgbPicture player_picture(Player player, const std::filesystem::path& file);

// mpv's GPU renderer's picture of the first frame (a screenshot of the video as
// rendered, taken when playback starts paused), with `options` added to mpv's command
// line; LIBGL_ALWAYS_SOFTWARE=1 for the renderer.
RgbPicture mpv_gpu_picture(const std::filesystem::path& file, const std::vector<std::string>& options = {});
// GStreamer's picture of the first frame: gst-launch-1.0 filesrc ! decodebin !
// videoconvert ! video/x-raw,format=RGB ! videoflip video-direction=auto ! pngenc
// snapshot=true ! filesink (the rotation after the colour conversion, so that the
// conversion goes by the stored size, as a player's does).
RgbPicture gstreamer_picture(const std::filesystem::path& file);

// A PNG file's pixels (throws std::runtime_error when it cannot be read).
RgbPicture png_picture(const std::filesystem::path& png);

// The frame at `seconds` decoded by the system ffmpeg to RGB with the implied matrix
// and range (scale=in_color_matrix=...:in_range=...,format=rgb24).
RgbPicture matrix_picture(const std::filesystem::path& file, double seconds = 0.0);

// The mean PSNR (dB) over all frames of two videos of the same size and frame count, by
// ffmpeg's psnr filter, after `prepare` (a filter chain such as "crop=100:100", or
// "null") applied to both.
double video_psnr(const std::filesystem::path& a, const std::filesystem::path& b,
                  const std::string& prepare = "null");

}  // namespace qvr::test
