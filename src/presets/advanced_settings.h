#pragma once
// The settings model: the default of every encoding setting (DEFAULTS, an
// EncodingSettings record with its FilterSettings sub-record), the accepted speed
// presets and audio rates, copies of the defaults, the current settings as the options
// panel shows them, and validation of a settings record.
//
// The tables are built once on first use and never changed; any thread may read them.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "presets/settings_panel.h"

namespace qvr {

class AdvancedSettings {
public:
    // The widget parent is opaque here (the panel half owns the widgets).
    explicit AdvancedSettings(void* parent = nullptr) : parent(parent) {}

    // EncodingSettings defaults, keys in their fixed order; read in place, never changed.
    static const nlohmann::ordered_json& DEFAULTS();
    static constexpr std::array<const char*, 9> VALID_PRESETS = {
        "ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower", "veryslow"};
    static constexpr std::array<int, 12> VALID_SAMPLE_RATES = {
        8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

    // A deep copy of DEFAULTS, owned by the caller.
    static nlohmann::ordered_json get_defaults();
    // DEFAULTS[key] (top level only), else fallback.
    static nlohmann::ordered_json get_default_value(const std::string& key,
                                                    const nlohmann::ordered_json& fallback = nullptr);

    // The settings as the panel shows them (the defaults while there is no panel).
    nlohmann::ordered_json get_current_settings() const;
    // A new FilterSettings record: from the panel's filter widgets, or a copy of the
    // default one when the panel has no filter master switch.
    nlohmann::ordered_json get_filter_settings() const;

    // (valid, message); the first failing check decides. Never throws.
    static std::pair<bool, std::string> validate_settings(const nlohmann::ordered_json& settings);

    static bool _validate_resolution(const nlohmann::ordered_json& width, const nlohmann::ordered_json& height);
    static bool _validate_crf(const nlohmann::ordered_json& crf_value);
    static bool _validate_preset(const nlohmann::ordered_json& preset);
    static bool _validate_sample_rate(const nlohmann::ordered_json& sample_rate);

    // The panel's widgets, nullptr until the panel has been built. Not owned.
    void set_panel(SettingsPanel* panel) { panel_ = panel; }
    SettingsPanel* panel() const { return panel_; }
    // Whether the panel has filled this slot (false while there is no panel).
    bool has_slot(SettingsSlot slot) const { return panel_ && panel_->has_slot(slot); }

    void* parent = nullptr;

private:
    SettingsPanel* panel_ = nullptr;
};

// Module-level forms of the class operations of the same names.
namespace advanced_settings {
nlohmann::ordered_json get_defaults();
nlohmann::ordered_json get_default_value(const std::string& key, const nlohmann::ordered_json& fallback = nullptr);
}  // namespace advanced_settings

}  // namespace qvr
