/*
 * Builds, reads back and checks the record of encoding settings. The defaults table is the base: a
 * current record starts as a copy of it and is then overwritten group by group from the panel, so
 * it stays complete when the panel is absent or only partly built. Validation takes a record from
 * any source, converts values leniently where numbers are expected, and stops at the first problem
 * with a message for the user. The namespace functions at the end forward to the class.
 */
#include "presets/advanced_settings.h"

#include <cmath>

#include "platform/pyformat.h"

namespace qvr {

using json = nlohmann::ordered_json;

// The lambda runs once, on the first call, and the language makes that initialization thread-safe.
// Keys come out in the order they are inserted here, because the JSON type is the ordered one.
const json& AdvancedSettings::DEFAULTS() {
    static const json defaults = [] {
        json filters = json::object();
        filters["enabled"] = false;
        json gradient = json::object();
        gradient["enabled"] = true;
        gradient["sample_size"] = 16;
        gradient["sample_region"] = 0.15;
        gradient["corner_offset"] = 0.02;
        gradient["smoothing_factor"] = 0.5;
        gradient["cache_gradient"] = false;
        filters["gradient_bg"] = gradient;
        json zoom = json::object();
        zoom["enabled"] = true;
        zoom["zoom_level"] = 0.925;
        zoom["edge_blend"] = 0.025;
        zoom["edge_blend_bottom"] = 0.0125;
        zoom["edge_crop"] = 0.005;
        filters["zoom"] = zoom;

        json d = json::object();
        d["use_crf"] = true;
        d["crf_value"] = 18.0;
        d["preset"] = "slow";
        d["output_pix_fmt"] = "yuv420p";
        d["hwaccel_enabled"] = false;
        d["include_audio"] = true;
        d["audio_samplerate"] = 48000;
        d["video_tag"] = "";
        d["encoder_override"] = "";
        d["video_filter"] = "";
        d["audio_filter"] = "";
        d["global_args"] = "";
        d["output_args"] = "";
        d["disable_rotation"] = false;
        d["flip_180"] = false;
        d["force_30fps"] = false;
        d["filters"] = filters;
        return d;
    }();
    return defaults;
}

json AdvancedSettings::get_defaults() { return DEFAULTS(); }

// The result is a copy in both cases, so changing it leaves the table alone. The lookup sees
// top-level keys only: "filters" is found, "zoom_level" inside it gives the fallback.
json AdvancedSettings::get_default_value(const std::string& key, const json& fallback) {
    const json& d = DEFAULTS();
    auto it = d.find(key);
    return it == d.end() ? fallback : *it;
}

// Keys without a widget here (disable_rotation, flip_180, force_30fps) keep their default values,
// since the panel is not asked for them.
json AdvancedSettings::get_current_settings() const {
    json s = DEFAULTS();
    // One slot stands for the whole group of encoder widgets. The test is also false without a
    // panel, which is what makes the dereference below valid.
    if (has_slot(SettingsSlot::adv_use_crf)) {
        const SettingsPanel& p = *panel_;
        s["use_crf"] = p.use_crf();
        s["crf_value"] = p.crf();
        s["preset"] = p.preset();
        s["output_pix_fmt"] = p.output_pix_fmt();
        s["hwaccel_enabled"] = p.hwaccel();
        s["include_audio"] = p.include_audio();
        s["audio_samplerate"] = p.audio_samplerate();
        s["video_tag"] = p.vtag();
        s["encoder_override"] = p.encoder_override();
        s["video_filter"] = p.video_filter();
        s["audio_filter"] = p.audio_filter();
        s["global_args"] = p.global_args();
        s["output_args"] = p.output_args();
    }
    if (has_slot(SettingsSlot::enable_filters_checkbox)) s["filters"] = get_filter_settings();
    return s;
}

// Repeats the key names and order of the default "filters" record; a filter setting added there
// needs its line here too, or it vanishes from records read off the panel.
json AdvancedSettings::get_filter_settings() const {
    if (!has_slot(SettingsSlot::enable_filters_checkbox)) return DEFAULTS().at("filters");
    const SettingsPanel& p = *panel_;
    json f = json::object();
    f["enabled"] = p.filters_enabled();
    json g = json::object();
    g["enabled"] = p.gradient_enabled();
    g["sample_size"] = p.sample_size();
    g["sample_region"] = p.sample_region();
    g["corner_offset"] = p.corner_offset();
    g["smoothing_factor"] = p.smoothing_factor();
    g["cache_gradient"] = p.cache_gradient();
    f["gradient_bg"] = g;
    json z = json::object();
    z["enabled"] = p.zoom_enabled();
    z["zoom_level"] = p.zoom_level();
    z["edge_blend"] = p.edge_blend();
    z["edge_blend_bottom"] = p.edge_blend_bottom();
    z["edge_crop"] = p.edge_crop();
    f["zoom"] = z;
    return f;
}

namespace {

// Real-number conversion as the validators accept it; nullopt when it does not convert.
std::optional<double> to_real(const json& v) {
    // Booleans count as 1 and 0, so a CRF value of true passes the range check as 1.0.
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double d = 0;
        if (pyformat::parse_float_text(v.get<std::string>(), d)) return d;
    }
    return std::nullopt;
}

// Whole-number conversion: reals truncate toward zero, texts must hold a whole number.
std::optional<long long> to_whole(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The bound lies just under the long long limit of about 9.223e18, which keeps the cast
        // below defined. NaN and the infinities are refused first.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        long long n = 0;
        if (pyformat::parse_int_text(v.get<std::string>(), n)) return n;
    }
    return std::nullopt;
}

std::string join_presets() {
    std::string out;
    for (const char* p : AdvancedSettings::VALID_PRESETS) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

std::string join_rates() {
    std::string out;
    for (int r : AdvancedSettings::VALID_SAMPLE_RATES) {
        if (!out.empty()) out += ", ";
        out += std::to_string(r);
    }
    return out;
}

}  // namespace

// Both ends are included: 0 and 51 pass, 51.5 fails, and so does a value that does not convert,
// such as null.
bool AdvancedSettings::_validate_crf(const json& crf_value) {
    const auto v = to_real(crf_value);
    return v && *v >= 0.0 && *v <= 51.0;  // NaN fails both comparisons
}

// The match is exact and case-sensitive: "slow" passes, "Slow" does not.
bool AdvancedSettings::_validate_preset(const json& preset) {
    if (!preset.is_string()) return false;
    const std::string& s = preset.get_ref<const std::string&>();
    for (const char* p : VALID_PRESETS)
        if (s == p) return true;
    return false;
}

// The conversion decides what counts as a listed rate: 48000.9 truncates to 48000 and passes,
// 47999.9 becomes 47999 and fails.
bool AdvancedSettings::_validate_sample_rate(const json& sample_rate) {
    const auto v = to_whole(sample_rate);
    if (!v) return false;
    for (int r : VALID_SAMPLE_RATES)
        if (*v == r) return true;
    return false;
}

// Stricter than the other validators: only JSON integers are taken, so 1920.0, "1920" and true are
// all refused.
bool AdvancedSettings::_validate_resolution(const json& width, const json& height) {
    if (!width.is_number_integer() || !height.is_number_integer()) return false;
    return width.get<long long>() > 0 && height.get<long long>() > 0;
}

std::pair<bool, std::string> AdvancedSettings::validate_settings(const json& settings) {
    try {
        // Anything that is not an object is treated as an empty record. Every lookup then falls
        // back to its default, and the result is valid.
        const json empty = json::object();
        const json& s = settings.is_object() ? settings : empty;
        // The fallback covers a missing key only. A key that is present with null is returned as
        // null and fails its check.
        auto get = [&](const char* key, const json& fallback) -> json {
            auto it = s.find(key);
            return it == s.end() ? fallback : *it;
        };
        if (!_validate_crf(get("crf_value", 18.0))) return {false, "CRF value must be between 0 and 51"};
        const json preset = get("preset", "slow");
        if (!_validate_preset(preset))
            return {false, "Invalid preset '" + pyformat::str(preset) + "'. Must be one of: " + join_presets()};
        const json rate = get("audio_samplerate", 48000);
        if (!_validate_sample_rate(rate))
            return {false, "Invalid audio sample rate " + pyformat::str(rate) + ". Must be one of: " + join_rates()};
        // These switches may be missing, but when present they must be real JSON booleans; 1 or
        // "true" is refused, unlike in the numeric checks above.
        for (const char* key : {"use_crf", "hwaccel_enabled", "include_audio", "disable_rotation", "flip_180", "force_30fps"}) {
            auto it = s.find(key);
            if (it != s.end() && !it->is_boolean())
                return {false, std::string("Setting '") + key + "' must be a boolean value"};
        }
        return {true, ""};
    } catch (const std::exception& e) {
        // Keeps the promise not to throw: an exception from a conversion or from building a
        // message becomes an invalid result with its text.
        return {false, e.what()};
    }
}

namespace advanced_settings {
json get_defaults() { return AdvancedSettings::get_defaults(); }
json get_default_value(const std::string& key, const json& fallback) {
    return AdvancedSettings::get_default_value(key, fallback);
}
}  // namespace advanced_settings

}  // namespace qvr
