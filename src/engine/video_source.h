#pragma once
// How the picture of one source is read and brought to the output, for both encode
// paths: which stream is the picture, its pixel shape, its scan and its colours; the
// filters it needs before it is turned and scaled, the colour options of the scale,
// the letterbox, and the output's colour tags.

#include "engine/encode_types.h"
#include "toolchain/ffmpeg_builder.h"

#include <nlohmann/json.hpp>

#include <optional>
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
// its stored size implies. Names are ffprobe's (color_space, color_primaries,
// color_transfer), which are also the names of ffmpeg's output options.
struct SourceColours {
    std::string matrix = "bt709";
    std::string primaries = "bt709";
    std::string transfer = "bt709";
    bool full_range = false;  // tagged "pc", or a "yuvj" pixel format
    // zscale takes subsampled pictures of even sizes only: an odd-sized HDR picture is
    // not tone-mapped.
    bool even_size = true;
};
// Untagged properties of a picture stored SD-sized (at most 576 lines and less than 1280
// wide, whatever its rotation, as players go by the stored size) read as BT.601: the
// matrix, and the primaries of 625 lines (576) or 525 lines (480, 486). A BT.2020 matrix
// implies BT.2020 primaries. Every other picture reads as BT.709, and so does an
// untagged transfer.
SourceColours _source_colours(const nlohmann::ordered_json& stream);
// HDR: a PQ (smpte2084) or HLG (arib-std-b67) transfer, whatever the primaries.
bool _is_hdr(const SourceColours& colours);

// Which stream of an input is the picture, how its pixels are shaped, whether it is
// interlaced, how its colours read, and what it goes into.
struct VideoSource {
    bool skip_attached_pictures = false;  // the input's "V" streams, not "v" (a cover comes first)
    bool non_square_pixels = false;       // see _letterbox_steps
    bool interlaced = false;              // ffprobe names a field order (tt, bb, tb, bt)
    // ffprobe's stream states no field order ("unknown" or nothing) for a YUV picture:
    // each frame says whether it is interlaced (DV does so on every frame).
    bool scan_by_frame = false;
    SourceColours colours;
    bool zscale = false;                  // the build lists zscale (asked for HDR pictures only)
    std::string output_pix_fmt;           // the output's pixel format, "" when the encoder picks it
    bool high_bit_depth_output = false;   // the output pixel format has 10 bits or more
    double peak_nits = 1000.0;            // the brightest light of an HDR picture, see _hdr_peak_nits
};
// HDR reference white (HLG 75 % on a 1000 cd/m2 display, PQ 203 cd/m2), which the tone
// map brings to SDR white.
inline constexpr double kReferenceWhiteNits = 203.0;
// The peak that side data (ffprobe's side_data_list entries) states (cd/m2): the MaxCLL
// of its content light level, else its mastering display's maximum luminance.
std::optional<double> _stated_peak_nits(const nlohmann::ordered_json& side_data);
// The peak an HDR picture rolls off towards (cd/m2): HLG's nominal 1000; for PQ the peak
// its stream's side data states, else its first frame's, else 1000.
double _hdr_peak_nits(const SourceColours& colours, const nlohmann::ordered_json& stream_side_data,
                      const nlohmann::ordered_json& frame_side_data);
// The side data of the first frame of a file's picture (ffprobe -show_frames), an empty
// list when ffprobe gives none.
nlohmann::ordered_json _first_frame_side_data(const std::string& path);

// The source that a context's probe describes (ctx.vinfo, ctx.after_attached_picture,
// ctx.zscale_listed, ctx.frame_side_data, the pixel format of ctx.encoder_opts).
VideoSource _video_source(const EncodingContext& ctx);
// Whether an output pixel format (ffmpeg's name) holds 10 bits or more per sample
// ("yuv420p10le", "p010le"); "yuv420p", "nv12" and an empty name do not.
bool _high_bit_depth_pix_fmt(const std::string& pix_fmt);

// An HDR picture going into an 8-bit output is tone-mapped to SDR BT.709 where the build
// has zscale (and zscale takes the picture); an HDR picture that is not keeps its own
// colours and tags; every other picture is SDR.
bool _tone_maps(const VideoSource& source);
bool _keeps_own_colours(const VideoSource& source);
// The console line of an HDR picture that goes into an 8-bit output without being
// tone-mapped, "" for every other picture.
std::string _colour_notice(const VideoSource& source);
// The letterbox bars: SDR white, or, for a picture that keeps its HDR colours, the HDR
// reference white of its transfer (HLG 75 %, PQ 203 cd/m2), never the peak.
std::string _bar_colour(const VideoSource& source);

// What the source needs before it is turned and scaled: "bwdif=mode=send_frame" for an
// interlaced source (one frame per frame), "bwdif=deint=interlaced:mode=send_frame" for
// one whose frames say it (progressive frames pass unchanged).
std::vector<FilterStep> _source_steps(const VideoSource& source);
// The tone map of a picture that is tone-mapped, after it is scaled to its fitted size
// (in its own signal, at its own bit depth): zscale to linear light with reference white
// at 1.0 (npl=203), the primaries to BT.709, "tonemap=mobius" with the peak as a multiple
// of reference white, then zscale to BT.709: as limited-range 8-bit YUV (4:2:0, or the
// output's 4:2:2 or 4:4:4), or, `to_rgb`, as 8-bit RGB. Nothing for any other picture:
// an SDR picture's matrix is converted by the scale step, its primaries and transfer
// carried in the tags.
std::vector<FilterStep> _tone_map_steps(const VideoSource& source, bool to_rgb);
// The colour options of the scale step, after _source_steps. To YUV (`to_rgb` false):
// the source's matrix to the output's and full range to limited, only where they differ
// (none for a BT.709 limited source). To RGB: the matrix and range to read the YUV with.
// None for a picture that is tone-mapped (its scale keeps the source's signal).
ffmpeg::Kwargs _scale_colour_kwargs(const VideoSource& source, bool to_rgb);
// The letterbox of a source: _letterbox_steps with the colour options on its fit, the
// tone map after the fit, and bars of _bar_colour.
std::vector<FilterStep> _letterbox_steps(long long out_w, long long out_h, const VideoSource& source,
                                         bool to_rgb = false);
// The output's colour options in order: "colorspace", "color_primaries", "color_trc",
// "color_range" (always "tv"). SDR: the BT.709 matrix with the source's own primaries and
// transfer; tone-mapped: BT.709 throughout; HDR kept: the source's own.
std::vector<std::pair<std::string, std::string>> _output_colour_tags(const VideoSource& source);
// RGB frames to the output's matrix and limited range (the filter path's encoder).
FilterStep _rgb_to_output_step(const VideoSource& source);

}  // namespace qvr::ffmpegUtils
