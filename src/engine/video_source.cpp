#include "engine/video_source.h"

#include "toolchain/ffmpeg_utils.h"
#include "toolchain/probe_streams.h"

#include <algorithm>
#include <initializer_list>

namespace qvr::ffmpegUtils {

using json = nlohmann::ordered_json;

std::vector<FilterStep> _letterbox_steps(long long out_w, long long out_h, bool non_square_input) {
    VideoSource source;
    source.non_square_pixels = non_square_input;
    return _letterbox_steps(out_w, out_h, source);
}

namespace {

std::string text_field(const json& stream, const char* key) {
    if (!stream.is_object()) return {};
    auto it = stream.find(key);
    return it != stream.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long size_field(const json& stream, const char* key) {
    if (!stream.is_object()) return 0;
    auto it = stream.find(key);
    return it != stream.end() && it->is_number() ? it->get<long long>() : 0;
}

bool one_of(const std::string& value, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return value == n; });
}

// The matrices and primaries that the conversion filters know; anything else reads as untagged.
bool known_matrix(const std::string& m) {
    return one_of(m, {"bt709", "smpte170m", "bt470bg", "fcc", "smpte240m", "bt2020nc", "bt2020c"});
}
bool known_primaries(const std::string& p) {
    return one_of(p, {"bt709", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film", "bt2020", "smpte428",
                      "smpte431", "smpte432", "jedec-p22", "ebu3213"});
}

// The name swscale gives a matrix.
std::string swscale_matrix(const std::string& m) {
    if (m == "smpte170m" || m == "bt470bg") return "bt601";
    if (m == "bt2020nc" || m == "bt2020c") return "bt2020";
    return m;  // bt709, fcc, smpte240m
}

// Primaries other than BT.709 are brought to it by the colour filter (SDR only).
bool needs_gamut_mapping(const VideoSource& source) { return _maps_gamut(source.colours); }

// The matrices zscale takes by these names.
bool zscale_knows_matrix(const std::string& m) {
    return one_of(m, {"bt709", "fcc", "bt470bg", "smpte170m", "bt2020nc", "bt2020c"});
}

// The matrix and range of the pictures that reach the scale step.
SourceColours colours_at_scale(const VideoSource& source) {
    return needs_gamut_mapping(source) ? SourceColours{} : source.colours;  // the filter's result: BT.709, limited
}

std::string output_matrix(const VideoSource& source) {
    return _keeps_own_colours(source.colours) ? source.colours.matrix : "bt709";
}

}  // namespace

SourceColours _source_colours(const json& stream) {
    SourceColours c;
    long long w = size_field(stream, "width"), h = size_field(stream, "height");
    if (_rotation_swaps_sides(stream)) std::swap(w, h);
    const bool sd_sized = w > 0 && h > 0 && h <= 576 && w < 1280;
    c.even_size = w % 2 == 0 && h % 2 == 0;
    const std::string matrix = text_field(stream, "color_space");
    const std::string primaries = text_field(stream, "color_primaries");
    const std::string transfer = text_field(stream, "color_transfer");
    if (known_matrix(matrix)) c.matrix = matrix;
    else if (sd_sized) c.matrix = "smpte170m";
    if (known_primaries(primaries)) c.primaries = primaries;
    else if (c.matrix == "bt2020nc" || c.matrix == "bt2020c") c.primaries = "bt2020";
    else if (sd_sized && h == 576) c.primaries = "bt470bg";
    else if (sd_sized && (h == 480 || h == 486)) c.primaries = "smpte170m";
    if (!transfer.empty() && transfer != "unknown" && transfer != "reserved") c.transfer = transfer;
    c.full_range = text_field(stream, "pix_fmt").rfind("yuvj", 0) == 0 ||
                   one_of(text_field(stream, "color_range"), {"pc", "jpeg"});
    return c;
}

bool _keeps_own_colours(const SourceColours& colours) {
    return colours.primaries == "bt2020" || colours.transfer == "smpte2084" || colours.transfer == "arib-std-b67";
}

bool _maps_gamut(const SourceColours& colours) {
    return !_keeps_own_colours(colours) && colours.primaries != "bt709" && colours.even_size;
}

VideoSource _video_source(const EncodingContext& ctx) {
    VideoSource s;
    s.skip_attached_pictures = ctx.after_attached_picture;
    s.non_square_pixels = _non_square_sample_aspect(ctx.vinfo).has_value();
    s.interlaced = one_of(text_field(ctx.vinfo, "field_order"), {"tt", "bb", "tb", "bt"});
    s.colours = _source_colours(ctx.vinfo);
    s.zscale = ctx.zscale_listed;
    return s;
}

std::vector<FilterStep> _source_steps(const VideoSource& source) {
    std::vector<FilterStep> steps;
    // Each frame's two fields made one picture before any scaling mixes their lines.
    if (source.interlaced) steps.push_back({"bwdif", {}, {{"mode", "send_frame"}}});
    if (needs_gamut_mapping(source) && source.zscale && !source.colours.full_range &&
        zscale_knows_matrix(source.colours.matrix)) {
        const SourceColours& c = source.colours;
        // The gamut is mapped in display light (BT.1886 on both sides, as players map it);
        // the tone curve itself stays as it is.
        steps.push_back({"zscale",
                         {},
                         {{"min", c.matrix},
                          {"pin", c.primaries},
                          {"tin", "709"},
                          {"rin", "limited"},
                          {"m", "709"},
                          {"p", "709"},
                          {"t", "709"},
                          {"r", "limited"}}});
    } else if (needs_gamut_mapping(source)) {
        const SourceColours& c = source.colours;
        // Without zscale (or for a picture it does not take) the colour filter maps it, with
        // one 2.2 power for the display's curve on both sides: a few levels from what
        // players show on the most saturated colours.
        steps.push_back({"colorspace",
                         {},
                         {{"ispace", c.matrix},
                          {"iprimaries", c.primaries},
                          {"itrc", "gamma22"},
                          {"irange", c.full_range ? "pc" : "tv"},
                          {"space", "bt709"},
                          {"primaries", "bt709"},
                          {"trc", "gamma22"},
                          {"range", "tv"}}});
    }
    return steps;
}

ffmpeg::Kwargs _scale_colour_kwargs(const VideoSource& source, bool to_rgb) {
    const SourceColours in = colours_at_scale(source);
    ffmpeg::Kwargs kw;
    if (to_rgb) {
        // swscale's own default would read every picture as BT.601.
        kw["in_color_matrix"] = swscale_matrix(in.matrix);
        kw["in_range"] = in.full_range ? "full" : "limited";
        return kw;
    }
    const std::string out = output_matrix(source);
    if (swscale_matrix(in.matrix) != swscale_matrix(out)) {
        kw["in_color_matrix"] = swscale_matrix(in.matrix);
        kw["out_color_matrix"] = swscale_matrix(out);
    }
    if (in.full_range) {
        kw["in_range"] = "full";
        kw["out_range"] = "limited";
    }
    return kw;
}

std::vector<FilterStep> _letterbox_steps(long long out_w, long long out_h, const VideoSource& source, bool to_rgb) {
    const long long tw = out_w % 2 != 0 ? out_w - 1 : out_w;
    const long long th = out_h % 2 != 0 ? out_h - 1 : out_h;
    std::vector<FilterStep> steps;
    // The fit below goes by stored sizes: it gets the picture in its display shape.
    if (source.non_square_pixels) steps.push_back({"scale", {"trunc(iw*sar/2)*2", "ih"}, {{"flags", "lanczos"}}});
    ffmpeg::Kwargs fit = _scale_colour_kwargs(source, to_rgb);
    fit["force_original_aspect_ratio"] = "decrease";
    fit["force_divisible_by"] = 2;
    fit["flags"] = "lanczos";
    steps.push_back({"scale", {tw, th}, std::move(fit)});
    steps.push_back({"pad", {tw, th, "(ow-iw)/2", "(oh-ih)/2"}, {{"color", "0xFFFFFF"}}});
    return steps;
}

std::vector<std::pair<std::string, std::string>> _output_colour_tags(const VideoSource& source) {
    const bool own = _keeps_own_colours(source.colours);
    return {{"colorspace", output_matrix(source)},
            {"color_primaries", own ? source.colours.primaries : "bt709"},
            {"color_trc", own ? source.colours.transfer : "bt709"},
            {"color_range", "tv"}};
}

FilterStep _rgb_to_output_step(const VideoSource& source) {
    return {"scale", {}, {{"out_color_matrix", swscale_matrix(output_matrix(source))}, {"out_range", "limited"}}};
}

}  // namespace qvr::ffmpegUtils
