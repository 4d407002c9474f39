#pragma once
// How the picture of one source is read and brought to the output, for both encode
// paths: which stream is the picture, its pixel shape, its scan and its colours; the
// filters it needs before it is turned and scaled, the colour options of the scale,
// the letterbox, and the output's colour tags.

#include "engine/encode_types.h"
#include "toolchain/ffmpeg_builder.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace qvr::ffmpegUtils {

// The letterbox of both paths: the picture scaled to fit the output size rounded down
// to even (lanczos, divisible by 2, aspect kept), centred between white bars.
struct FilterStep {
    std::string name;
    ffmpeg::Args args;
    ffmpeg::Kwargs kwargs;
};
// With `non_square_input` (pixels of a known shape other than 1:1) the picture is first
// brought to its display size (stored width times the sample aspect ratio, kept even):
// "scale=trunc(iw*sar/2)*2:ih" first.
std::vector<FilterStep> _letterbox_steps(long long out_w, long long out_h, bool non_square_input = false);

// How a player reads the colours of a picture: its own tags where it has them, else what
// its size implies. Names are ffprobe's (color_space, color_primaries, color_transfer).
struct SourceColours {
    std::string matrix = "bt709";
    std::string primaries = "bt709";
    std::string transfer = "bt709";
    bool full_range = false;  // tagged "pc", or a "yuvj" pixel format
    // The colour filter takes subsampled pictures of even sizes only; an odd-sized one
    // keeps its primaries (the matrix is still converted).
    bool even_size = true;
};
// Untagged properties of an SD-sized picture (at most 576 lines and less than 1280 wide,
// after its rotation) read as BT.601: the matrix, and the primaries of 625 lines (576)
// or 525 lines (480, 486); every other picture reads as BT.709.
SourceColours _source_colours(const nlohmann::ordered_json& stream);
// Wide-gamut or HDR (BT.2020 primaries, PQ or HLG transfer): such a picture keeps its own
// colours; every other one is made BT.709.
bool _keeps_own_colours(const SourceColours& colours);

// Which stream of an input is the picture, how its pixels are shaped, whether it is
// interlaced, and how its colours read.
struct VideoSource {
    bool skip_attached_pictures = false;  // the input's "V" streams, not "v" (a cover comes first)
    bool non_square_pixels = false;       // see _letterbox_steps
    bool interlaced = false;              // ffprobe names a field order (tt, bb, tb, bt)
    SourceColours colours;
    bool zscale = false;                  // the build has zscale for the gamut mapping
};
// Whether a picture of these colours has its primaries mapped to BT.709 (an SDR picture
// of other primaries, of even size).
bool _maps_gamut(const SourceColours& colours);
// The source that a context's probe describes (ctx.vinfo, ctx.after_attached_picture).
VideoSource _video_source(const EncodingContext& ctx);

// What the source needs before it is turned and scaled: "bwdif=mode=send_frame" for an
// interlaced source (one frame per frame), then, for an SDR source whose primaries are
// not BT.709, "colorspace" to BT.709 limited range.
std::vector<FilterStep> _source_steps(const VideoSource& source);
// The colour options of the scale step, after _source_steps. To YUV (`to_rgb` false):
// the source's matrix to the output's and full range to limited, only where they differ
// (none for a BT.709 limited source). To RGB: the matrix and range to read the YUV with.
ffmpeg::Kwargs _scale_colour_kwargs(const VideoSource& source, bool to_rgb);
// The letterbox of a source: _letterbox_steps with the colour options on its fit.
std::vector<FilterStep> _letterbox_steps(long long out_w, long long out_h, const VideoSource& source,
                                         bool to_rgb = false);
// The output's colour options in order: "colorspace", "color_primaries", "color_trc",
// "color_range" (always "tv"): BT.709 for SDR, the source's own for wide-gamut or HDR.
std::vector<std::pair<std::string, std::string>> _output_colour_tags(const VideoSource& source);
// RGB frames to the output's matrix and limited range (the filter path's encoder).
FilterStep _rgb_to_output_step(const VideoSource& source);

}  // namespace qvr::ffmpegUtils
