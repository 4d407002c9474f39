// The quality options of each encoder: the ENCODER_CONFIGS table and the options
// it gives for one encode.
#include "toolchain/ffmpeg_utils.h"

#include <cmath>

#include "toolchain/ffmpeg_utils_shared.h"

namespace qvr::ffmpegUtils {

using nlohmann::ordered_json;
using namespace shared;

// ------------------------------------------------------------------ quality options

namespace {
// An absent crf marks an encoder that takes no quality number; qp_per matters only when crf is
// "qp".
EncoderConfig row(std::optional<std::string> crf, std::vector<std::pair<std::string, std::string>> fixed, bool preset,
                  bool pix, bool qp_per = false, std::string kvz = "") {
    EncoderConfig c;
    c.crf_param = std::move(crf);
    c.fixed_opts = std::move(fixed);
    c.supports_preset = preset;
    c.supports_pix_fmt = pix;
    c.qp_per_frame_type = qp_per;
    c.kvazaar_params = std::move(kvz);
    return c;
}
}  // namespace

// Names are in lower case because the lookup is exact and _quality_args_for_encoder lowers its
// input first.
const std::vector<std::pair<std::string, EncoderConfig>> ENCODER_CONFIGS = {
    {"libx264", row("crf", {}, true, true)},
    {"libkvazaar", row(std::nullopt, {}, false, true, false, "intra")},
    {"libx265", row("crf", {}, true, true)},
    {"h264_nvenc", row("cq", {{"rc", "vbr"}}, true, true)},
    {"hevc_nvenc", row("cq", {{"rc", "vbr"}}, true, true)},
    {"h264_qsv", row("global_quality", {}, true, true)},
    {"hevc_qsv", row("global_quality", {}, true, true)},
    {"h264_amf", row("qp", {}, true, true, true)},
    {"hevc_amf", row("qp", {}, true, true, true)},
    {"h264_videotoolbox", row(std::nullopt, {}, true, true)},
    {"hevc_videotoolbox", row(std::nullopt, {}, true, true)},
};

// The pointer refers into the constant table and stays valid until the program ends; an unknown
// name gives nullptr.
const EncoderConfig* find_encoder_config(const std::string& name) {
    for (const auto& [n, c] : ENCODER_CONFIGS)
        if (n == name) return &c;
    return nullptr;
}

// Example: "libx265" with use_crf, 22.6, preset "slow" and "yuv420p" gives preset slow, pix_fmt
// yuv420p, crf 23 and tag:v hvc1. Without an encoder name the result is an empty object.
QualityOptions _quality_args_for_encoder(const std::optional<std::string>& encoder, bool use_crf,
                                         const ordered_json& crf_value, const std::string& preset,
                                         const std::string& pix_fmt, const std::string& vtag) {
    QualityOptions opts = ordered_json::object();
    if (!encoder || encoder->empty()) return opts;
    const std::string name = lower(*encoder);
    const EncoderConfig* cfg = find_encoder_config(name);

    auto apply_tag = [&] {
        // HEVC gets hvc1 whatever vtag says; vtag is used only for names outside both families.
        const std::string family = _codec_family_from_encoder_name(name);
        if (family == "hevc") {
            opts["tag:v"] = "hvc1";
        } else if (family == "h264") {
            // H.264 output never carries a codec tag.
        } else if (!vtag.empty()) {
            opts["tag:v"] = strip(vtag);
        }
    };

    // An encoder missing from the table still gets the pixel format and preset, but no quality
    // number, since the name of its option is not known.
    if (!cfg) {
        if (!pix_fmt.empty()) opts["pix_fmt"] = pix_fmt;
        if (!preset.empty()) opts["preset"] = preset;
        apply_tag();
        return opts;
    }
    for (const auto& [k, v] : cfg->fixed_opts) opts[k] = v;
    if (cfg->supports_preset && !preset.empty()) opts["preset"] = preset;
    if (cfg->supports_pix_fmt && !pix_fmt.empty()) opts["pix_fmt"] = pix_fmt;
    if (use_crf && cfg->crf_param && !cfg->crf_param->empty()) {
        // A flag rounds like the whole numbers 0 and 1; a value that cannot be rounded
        // to a whole number leaves the option out.
        std::optional<long long> q;
        // Booleans need their own branch because nlohmann's is_number is false for them.
        if (crf_value.is_boolean()) {
            q = crf_value.get<bool>() ? 1 : 0;
        } else if (crf_value.is_number() && std::isfinite(crf_value.get<double>())) {
            // In the default rounding mode ties go to the even number: 22.5 gives 22 and 23.5
            // gives 24.
            q = static_cast<long long>(std::nearbyint(crf_value.get<double>()));
        }
        if (q) {
            if (*cfg->crf_param == "qp") {
                // With this flag one value goes to I, P and B frames alike: 24 sets qp_i, qp_p and
                // qp_b to 24, and plain "qp" is not set.
                if (cfg->qp_per_frame_type) {
                    opts["qp_i"] = *q;
                    opts["qp_p"] = *q;
                    opts["qp_b"] = *q;
                } else {
                    opts["qp"] = *q;
                }
            } else {
                opts[*cfg->crf_param] = *q;
            }
        }
    }
    if (name == "libkvazaar" && !cfg->kvazaar_params.empty()) opts["kvazaar-params"] = cfg->kvazaar_params;
    apply_tag();
    return opts;
}

}  // namespace qvr::ffmpegUtils
