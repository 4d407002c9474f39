/*
 * Forwards to the configuration and settings classes: the model table is passed on by reference,
 * the default settings by value, and 48000 stands in when the defaults hold no audio rate.
 */
#include "cli/cli_services.h"

#include "cli/cli_values.h"
#include "engine/ffmpeg_engine.h"
#include "presets/advanced_settings.h"
#include "presets/config_manager.h"

namespace qvr::cli {

const nlohmann::ordered_json& model_table(const ConfigManager& manager) { return manager.get_all_size_data(); }

nlohmann::ordered_json default_settings(const AdvancedSettings&) { return AdvancedSettings::get_defaults(); }

long long default_audio_samplerate() {
    const auto& d = AdvancedSettings::DEFAULTS();
    auto it = d.find("audio_samplerate");
    return it == d.end() ? 48000 : to_int(*it);
}


}  // namespace qvr::cli
