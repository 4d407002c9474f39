#include "cli/cli_planning.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "cli/cli_values.h"

namespace qvr::cli {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

double input_frame_rate(const json& stream) {
    std::string text = "0/0";
    auto it = stream.find("avg_frame_rate");
    if (it != stream.end() && it->is_string() && !it->get<std::string>().empty()) text = it->get<std::string>();
    else if (it != stream.end() && !it->is_null() && !it->is_string()) text = it->dump();
    const auto slash = text.find('/');
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return 0.0;
    auto n = parse_int_text(text.substr(0, slash));
    auto d = parse_int_text(text.substr(slash + 1));
    if (!n || !d) return 0.0;
    const long long den = *d == 0 ? 1 : *d;
    return static_cast<double>(*n) / static_cast<double>(den);
}

double probe_duration(const json& probe) {
    auto f = probe.find("format");
    if (f == probe.end() || !f->is_object()) return 0.0;
    auto d = f->find("duration");
    if (d == f->end() || d->is_null()) return 0.0;
    if (d->is_boolean()) return d->get<bool>() ? 1.0 : 0.0;
    if (d->is_number()) return d->get<double>();
    if (d->is_string()) {
        auto v = parse_float_text(d->get<std::string>());
        return v ? *v : 0.0;
    }
    return 0.0;
}

int frames_per_second_used(double input_fps, bool fps30) {
    if (fps30) return 30;
    if (input_fps > 0.0) return static_cast<int>(std::nearbyint(input_fps));
    return 30;
}

long long planned_frames(double duration_s, int fps_used) {
    if (!(duration_s > 0.0)) return 0;
    const double product = duration_s * static_cast<double>(fps_used);
    // An endless duration gives no usable plan.
    if (!std::isfinite(product)) return 0;
    const double r = std::nearbyint(product);
    if (r < 0) return 0;
    // Beyond the range of the counter the plan is as large as it can be.
    if (r >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    return static_cast<long long>(r);
}

std::string expected_output_name(const std::string& path) {
    return path_stem(path_basename(path)) + "_QVR_encoded.mp4";
}

std::vector<std::string> scan_video_folder(const std::string& folder, const std::vector<std::string>& exts) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string joined = path_join(folder, name);
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(joined), ec)) continue;
        if (!has_video_ending(name, exts)) continue;
        files.push_back(joined);
    }
    return files;
}

json build_task(const TaskPlan& p, const json& settings) {
    auto setting = [&](const char* key) -> json {
        auto it = settings.find(key);
        return it == settings.end() ? json() : *it;
    };
    json filters = setting("filters");
    if (!filters.is_object()) filters = json::object();
    filters["enabled"] = p.enable_filters;

    json t = json::object();
    t["file_path"] = p.file_path;
    t["output_folder_path"] = p.output_folder;
    t["model"] = p.model;
    t["transpose"] = p.transpose ? json(*p.transpose) : json();
    t["rotate180"] = p.rotate180;
    t["fps"] = p.fps30 ? json(30) : json();
    t["scale_x"] = nullptr;
    t["scale_y"] = nullptr;
    t["output_x"] = p.output_x;
    t["output_y"] = p.output_y;
    t["video_codec"] = p.video_codec;
    t["audio_samplerate"] = p.audio_samplerate;
    t["expected_output"] = path_join(p.output_folder, expected_output_name(p.file_path));
    t["duration_s"] = p.duration_s;
    t["input_fps"] = p.input_fps;
    t["plan_frames"] = p.plan_frames;
    t["plan_fps_used"] = p.plan_fps_used;
    t["adv_use_crf"] = setting("use_crf");
    t["adv_crf_value"] = setting("crf_value");
    t["adv_preset"] = setting("preset");
    t["adv_output_pix_fmt"] = setting("output_pix_fmt");
    t["adv_hwaccel"] = setting("hwaccel_enabled");
    t["adv_include_audio"] = setting("include_audio");
    t["adv_audio_samplerate"] = p.audio_samplerate;
    t["adv_vtag"] = setting("video_tag");
    t["adv_video_filter"] = setting("video_filter");
    t["adv_audio_filter"] = setting("audio_filter");
    t["adv_global_args"] = setting("global_args");
    t["adv_output_args"] = setting("output_args");
    t["adv_encoder_override"] = setting("encoder_override");
    t["filters"] = filters;
    return t;
}

}  // namespace qvr::cli
