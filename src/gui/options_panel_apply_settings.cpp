// Applying an EncodingSettings record to the options panel: each value checked for its
// kind, then shown in its widget.

#include "gui/options_panel_widget.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "presets/advanced_settings.h"

namespace qvr::options_panel {

namespace {

// The value is printed as JSON, so a text keeps its quotes: "high" for crf_value gives:
// set_settings: 'crf_value' needs a number, got "high". Because this never returns, the helpers
// below can end with a call to it and need no return value for the wrong kind.
[[noreturn]] void bad_value(const std::string& key, const char* needed, const json& value) {
    throw std::invalid_argument("set_settings: '" + key + "' needs " + needed + ", got " + value.dump());
}

// Numbers count as truth values, zero being false: 0 and 0.0 give false, 2 and -1 give true. Texts
// and null are refused, so "false" in quotes throws instead of counting as true.
bool truth_of(const std::string& key, const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    bad_value(key, "a truth value", v);
}

// Values beyond the range of int are clamped, not wrapped: 3000000000 becomes 2147483647. A number
// with a fraction part in its JSON form is refused, even 48000.0.
int int_of(const std::string& key, const json& v) {
    // The unsigned test must come first, because is_number_integer is true for unsigned values as
    // well. Read as long long, a value above its range would turn negative and be clamped to
    // INT_MIN instead of INT_MAX.
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        long long i = v.get<long long>();
        return static_cast<int>(std::clamp<long long>(i, INT_MIN, INT_MAX));
    }
    bad_value(key, "an integer", v);
}

// Integers are accepted too, so 23 gives 23.0; a boolean is not a number here and throws.
double real_of(const std::string& key, const json& v) {
    if (v.is_number()) return v.get<double>();
    bad_value(key, "a number", v);
}

// An empty text is valid and clears a line edit, while null throws.
QString text_of(const std::string& key, const json& v) {
    if (v.is_string()) return qs(v.get<std::string>());
    bad_value(key, "a text", v);
}

// Returns the same object it was given, not a copy, so the result is valid only as long as the
// record passed in. Null is not a record: "filters": null throws, whereas leaving the key out is
// fine.
const json& record_of(const std::string& key, const json& v) {
    if (!v.is_object()) bad_value(key, "a record", v);
    return v;
}

}  // namespace

void OptionsPanelWidget::set_settings(const json& settings) {
    // Before the panel is built there are no widgets to fill, so the call ends here without even
    // checking the record.
    if (!adv_use_crf) return;
    if (!settings.is_object()) bad_value("settings", "a record", settings);
    // Each lookup below is guarded by this test, because the [] operator of a constant JSON object
    // must not be used with an absent key. An absent key at this level leaves its widget as it is;
    // no default is applied.
    auto has = [&](const char* key) { return settings.contains(key); };

    if (has("use_crf")) adv_use_crf->setChecked(truth_of("use_crf", settings["use_crf"]));
    if (has("crf_value")) adv_crf->setValue(real_of("crf_value", settings["crf_value"]));
    // In a combo box that is not editable, a text missing from its list leaves the selection
    // unchanged and raises no error.
    if (has("preset")) adv_preset->setCurrentText(text_of("preset", settings["preset"]));
    if (has("output_pix_fmt")) adv_output_pix_fmt->setCurrentText(text_of("output_pix_fmt", settings["output_pix_fmt"]));
    if (has("hwaccel_enabled")) adv_hwaccel->setChecked(truth_of("hwaccel_enabled", settings["hwaccel_enabled"]));
    if (has("include_audio")) adv_include_audio->setChecked(truth_of("include_audio", settings["include_audio"]));
    if (has("audio_samplerate"))
        adv_audio_samplerate->setValue(int_of("audio_samplerate", settings["audio_samplerate"]));
    if (has("video_tag")) adv_vtag->setText(text_of("video_tag", settings["video_tag"]));
    if (has("encoder_override")) adv_encoder_override->setText(text_of("encoder_override", settings["encoder_override"]));
    if (has("video_filter")) adv_video_filter->setText(text_of("video_filter", settings["video_filter"]));
    if (has("audio_filter")) adv_audio_filter->setText(text_of("audio_filter", settings["audio_filter"]));
    if (has("global_args")) adv_global_args->setText(text_of("global_args", settings["global_args"]));
    if (has("output_args")) adv_output_args->setText(text_of("output_args", settings["output_args"]));

    // Without a "filters" record the filter widgets keep both their values and their enabled
    // state.
    if (!has("filters") || !enable_filters_checkbox) return;
    const json& f = record_of("filters", settings["filters"]);
    const json& defaults = AdvancedSettings::DEFAULTS().at("filters");
    // Within the filter records an absent key means its default, unlike the keys above, which are
    // then skipped. The result refers into one of the two records, so nothing is copied. A key
    // used here must exist in the defaults, or at() throws.
    auto value_or_default = [](const json& sub, const json& dsub, const char* key) -> const json& {
        auto it = sub.find(key);
        return it != sub.end() ? *it : dsub.at(key);
    };

    // This is reset even by an empty record: "filters": {} returns the main switch to its default
    // but leaves the gradient and zoom widgets alone, since their sections are absent.
    enable_filters_checkbox->setChecked(truth_of("filters.enabled", value_or_default(f, defaults, "enabled")));

    if (f.contains("gradient_bg")) {
        const json& g = record_of("filters.gradient_bg", f["gradient_bg"]);
        const json& dg = defaults.at("gradient_bg");
        gradient_enabled_checkbox->setChecked(truth_of("gradient_bg.enabled", value_or_default(g, dg, "enabled")));
        sample_size_spin->setValue(int_of("gradient_bg.sample_size", value_or_default(g, dg, "sample_size")));
        sample_region_spin->setValue(real_of("gradient_bg.sample_region", value_or_default(g, dg, "sample_region")));
        corner_offset_spin->setValue(real_of("gradient_bg.corner_offset", value_or_default(g, dg, "corner_offset")));
        smoothing_factor_spin->setValue(
            real_of("gradient_bg.smoothing_factor", value_or_default(g, dg, "smoothing_factor")));
        cache_gradient_checkbox->setChecked(
            truth_of("gradient_bg.cache_gradient", value_or_default(g, dg, "cache_gradient")));
    }
    // A section that is present sets all of its widgets. With "zoom": {"zoom_level": 1.5} the
    // level becomes 1.5, while the zoom switch, both blends and the crop go back to their
    // defaults.
    if (f.contains("zoom")) {
        const json& z = record_of("filters.zoom", f["zoom"]);
        const json& dz = defaults.at("zoom");
        zoom_enabled_checkbox->setChecked(truth_of("zoom.enabled", value_or_default(z, dz, "enabled")));
        zoom_level_spin->setValue(real_of("zoom.zoom_level", value_or_default(z, dz, "zoom_level")));
        edge_blend_spin->setValue(real_of("zoom.edge_blend", value_or_default(z, dz, "edge_blend")));
        edge_blend_bottom_spin->setValue(
            real_of("zoom.edge_blend_bottom", value_or_default(z, dz, "edge_blend_bottom")));
        edge_crop_spin->setValue(real_of("zoom.edge_crop", value_or_default(z, dz, "edge_crop")));
    }
    // Setting a check box to the state it already has emits no signal, so the controls are enabled
    // or disabled explicitly to match the main switch. The state is read back from the widget and
    // passed as 1 or 0.
    on_filters_toggled(enable_filters_checkbox->isChecked() ? 1 : 0);
}
}  // namespace qvr::options_panel
