#include "engine/video_source.h"

#include "toolchain/ffmpeg_utils.h"
#include "toolchain/probe_streams.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>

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

// The matrices, primaries and transfers that ffmpeg's output options and the conversion
// filters know by these names; anything else reads as untagged.
bool known_matrix(const std::string& m) {
    return one_of(m, {"bt709", "smpte170m", "bt470bg", "fcc", "smpte240m", "bt2020nc", "bt2020c"});
}
bool known_primaries(const std::string& p) {
    return one_of(p, {"bt709", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film", "bt2020", "smpte428",
                      "smpte431", "smpte432", "jedec-p22", "ebu3213"});
}
bool known_transfer(const std::string& t) {
    return one_of(t, {"bt709", "gamma22", "gamma28", "smpte170m", "smpte240m", "linear", "log100", "log316",
                      "iec61966-2-4", "bt1361e", "iec61966-2-1", "bt2020-10", "bt2020-12", "smpte2084",
                      "smpte428", "arib-std-b67"});
}

// The name swscale gives a matrix.
std::string swscale_matrix(const std::string& m) {
    if (m == "smpte170m" || m == "bt470bg") return "bt601";
    if (m == "bt2020nc" || m == "bt2020c") return "bt2020";
    return m;  // bt709, fcc, smpte240m
}

// The matrices zscale takes by these names.
bool zscale_knows_matrix(const std::string& m) {
    return one_of(m, {"bt709", "fcc", "bt470bg", "smpte170m", "bt2020nc", "bt2020c"});
}

// The tone map's peak as tonemap takes it: a multiple of reference white (3 decimals).
std::string peak_ratio_text(double peak_nits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::max(peak_nits, kReferenceWhiteNits) / kReferenceWhiteNits);
    return text;
}

// The 8-bit YUV the tone map writes: the output's own chroma where it keeps more than
// 4:2:0, so that the pictures reach the encoder as they are.
std::string tone_map_yuv_format(const std::string& output_pix_fmt) {
    return one_of(output_pix_fmt, {"yuv422p", "yuv444p"}) ? output_pix_fmt : "yuv420p";
}

// A positive number of an ffprobe field, which may be a rational ("10000000/10000").
double number_field(const json& entry, const char* key) {
    if (!entry.is_object()) return 0;
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) return 0;
    const std::string text = it->get<std::string>();
    char* end = nullptr;
    const double num = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return 0;
    if (*end == '/') {
        const char* den_text = end + 1;
        const double den = std::strtod(den_text, &end);
        return end != den_text && den > 0 ? num / den : 0;
    }
    return *end == '\0' ? num : 0;
}

std::string output_matrix(const VideoSource& source) {
    return _keeps_own_colours(source) ? source.colours.matrix : "bt709";
}

}  // namespace

SourceColours _source_colours(const json& stream) {
    SourceColours c;
    // Players classify an untagged picture by the size it is stored at, not as it is shown.
    const long long w = size_field(stream, "width"), h = size_field(stream, "height");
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
    if (known_transfer(transfer)) c.transfer = transfer;
    c.full_range = text_field(stream, "pix_fmt").rfind("yuvj", 0) == 0 ||
                   one_of(text_field(stream, "color_range"), {"pc", "jpeg"});
    return c;
}

bool _is_hdr(const SourceColours& colours) {
    return colours.transfer == "smpte2084" || colours.transfer == "arib-std-b67";
}

bool _high_bit_depth_pix_fmt(const std::string& pix_fmt) {
    // The bits follow the last "p" of the name: yuv420p10le, gbrp12le, p010le.
    const std::size_t p = pix_fmt.rfind('p');
    if (p == std::string::npos) return false;
    int bits = 0;
    for (std::size_t i = p + 1; i < pix_fmt.size() && std::isdigit(static_cast<unsigned char>(pix_fmt[i])); ++i)
        bits = bits * 10 + (pix_fmt[i] - '0');
    return bits >= 10;
}

VideoSource _video_source(const EncodingContext& ctx) {
    VideoSource s;
    s.skip_attached_pictures = ctx.after_attached_picture;
    s.non_square_pixels = _non_square_sample_aspect(ctx.vinfo).has_value();
    const std::string field_order = text_field(ctx.vinfo, "field_order");
    s.interlaced = one_of(field_order, {"tt", "bb", "tb", "bt"});
    // The deinterlacer takes planar YUV; a picture of any other kind has no fields to join.
    s.scan_by_frame = (field_order.empty() || field_order == "unknown") &&
                      text_field(ctx.vinfo, "pix_fmt").rfind("yuv", 0) == 0;
    s.colours = _source_colours(ctx.vinfo);
    s.zscale = ctx.zscale_listed;
    const json stream_side_data =
        ctx.vinfo.is_object() ? ctx.vinfo.value("side_data_list", json::array()) : json::array();
    s.peak_nits = _hdr_peak_nits(s.colours, stream_side_data, ctx.frame_side_data);
    if (ctx.encoder_opts.is_object()) {
        auto it = ctx.encoder_opts.find("pix_fmt");
        if (it != ctx.encoder_opts.end() && it->is_string()) s.output_pix_fmt = it->get<std::string>();
    }
    s.high_bit_depth_output = _high_bit_depth_pix_fmt(s.output_pix_fmt);
    return s;
}

std::optional<double> _stated_peak_nits(const json& side_data) {
    double max_cll = 0, mastering = 0;
    if (side_data.is_array()) {
        for (const auto& entry : side_data) {
            const std::string type = text_field(entry, "side_data_type");
            if (type == "Content light level metadata" && max_cll <= 0) max_cll = number_field(entry, "max_content");
            if (type == "Mastering display metadata" && mastering <= 0)
                mastering = number_field(entry, "max_luminance");
        }
    }
    // The content's own brightest pixel first, else the display it was mastered on.
    if (max_cll > 0) return max_cll;
    if (mastering > 0) return mastering;
    return std::nullopt;
}

double _hdr_peak_nits(const SourceColours& colours, const json& stream_side_data, const json& frame_side_data) {
    constexpr double kNominalPeak = 1000.0;
    if (colours.transfer != "smpte2084") return kNominalPeak;
    if (auto stated = _stated_peak_nits(stream_side_data)) return *stated;
    return _stated_peak_nits(frame_side_data).value_or(kNominalPeak);
}

json _first_frame_side_data(const std::string& path) {
    try {
        const ffmpeg::Kwargs first_frame = {
            {"select_streams", "v:0"}, {"read_intervals", "%+#1"}, {"show_frames", ffmpeg::Value()}};
        const json doc = _patched_probe(path, "ffprobe", 30.0, first_frame);
        auto frames = doc.find("frames");
        if (frames == doc.end() || !frames->is_array() || frames->empty()) return json::array();
        const json& first = frames->at(0);
        if (first.is_object() && first.contains("side_data_list") && first["side_data_list"].is_array())
            return first["side_data_list"];
    } catch (const std::exception&) {
        // Without an answer the picture takes the nominal peak.
    }
    return json::array();
}

bool _tone_maps(const VideoSource& source) {
    const SourceColours& c = source.colours;
    return _is_hdr(c) && !source.high_bit_depth_output && source.zscale && c.even_size &&
           zscale_knows_matrix(c.matrix);
}

bool _keeps_own_colours(const VideoSource& source) { return _is_hdr(source.colours) && !_tone_maps(source); }

std::string _colour_notice(const VideoSource& source) {
    if (!_keeps_own_colours(source) || source.high_bit_depth_output) return {};
    const SourceColours& c = source.colours;
    std::string why;
    if (!source.zscale) why = "this FFmpeg build has no zscale filter";
    else if (!c.even_size) why = "its size is odd";
    else why = "zscale does not take its matrix " + c.matrix;
    return "[colour] HDR picture (" + c.transfer + ") not tone-mapped: " + why +
           "; the output keeps its HDR tags and needs an HDR player";
}

std::string _bar_colour(const VideoSource& source) {
    if (!_keeps_own_colours(source)) return "0xFFFFFF";
    // Reference white as a signal level: HLG 75 % (191 of 255), PQ 203 cd/m2 (0.5807, 148 of 255).
    return source.colours.transfer == "arib-std-b67" ? "0xBFBFBF" : "0x949494";
}

std::vector<FilterStep> _source_steps(const VideoSource& source) {
    std::vector<FilterStep> steps;
    // Each frame's two fields made one picture before any scaling mixes their lines.
    if (source.interlaced) steps.push_back({"bwdif", {}, {{"mode", "send_frame"}}});
    else if (source.scan_by_frame) steps.push_back({"bwdif", {}, {{"mode", "send_frame"}, {"deint", "interlaced"}}});
    return steps;
}

std::vector<FilterStep> _tone_map_steps(const VideoSource& source, bool to_rgb) {
    std::vector<FilterStep> steps;
    if (!_tone_maps(source)) return steps;
    const SourceColours& c = source.colours;
    // Linear light with HDR reference white at 1.0, which is where SDR white lands.
    steps.push_back({"zscale",
                     {},
                     {{"min", c.matrix},
                      {"pin", c.primaries},
                      {"tin", c.transfer},
                      {"rin", c.full_range ? "full" : "limited"},
                      {"t", "linear"},
                      {"npl", static_cast<long long>(kReferenceWhiteNits)}}});
    steps.push_back({"format", {"gbrpf32le"}, {}});
    steps.push_back({"zscale", {}, {{"p", "bt709"}}});
    // Möbius with its own knee (0.3): the darks keep their light, the mid-tones bend gently
    // towards reference white, and what lies above it rolls off towards the source's peak,
    // which reaches SDR white. Each pixel keeps its hue, as the curve goes by its brightest
    // component, and below twice reference white (tonemap's own desaturation threshold)
    // nothing loses saturation.
    steps.push_back({"tonemap", {}, {{"tonemap", "mobius"}, {"peak", peak_ratio_text(source.peak_nits)}}});
    if (to_rgb) {
        steps.push_back({"zscale", {}, {{"t", "bt709"}}});
        steps.push_back({"format", {"gbrp"}, {}});
    } else {
        steps.push_back({"zscale", {}, {{"t", "bt709"}, {"m", "bt709"}, {"r", "limited"}}});
        steps.push_back({"format", {tone_map_yuv_format(source.output_pix_fmt)}, {}});
    }
    return steps;
}

ffmpeg::Kwargs _scale_colour_kwargs(const VideoSource& source, bool to_rgb) {
    ffmpeg::Kwargs kw;
    // A picture to be tone-mapped is scaled in its own signal; the tone map converts it.
    if (_tone_maps(source)) return kw;
    const SourceColours& in = source.colours;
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
    for (auto& step : _tone_map_steps(source, to_rgb)) steps.push_back(std::move(step));
    steps.push_back({"pad", {tw, th, "(ow-iw)/2", "(oh-ih)/2"}, {{"color", _bar_colour(source)}}});
    return steps;
}

std::vector<std::pair<std::string, std::string>> _output_colour_tags(const VideoSource& source) {
    const bool own = _keeps_own_colours(source);
    const bool sdr = !_is_hdr(source.colours);
    return {{"colorspace", output_matrix(source)},
            {"color_primaries", own || sdr ? source.colours.primaries : "bt709"},
            {"color_trc", own || sdr ? source.colours.transfer : "bt709"},
            {"color_range", "tv"}};
}

FilterStep _rgb_to_output_step(const VideoSource& source) {
    return {"scale", {}, {{"out_color_matrix", swscale_matrix(output_matrix(source))}, {"out_range", "limited"}}};
}

}  // namespace qvr::ffmpegUtils
