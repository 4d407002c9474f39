#pragma once
// What the command line takes from the other subsystems, in one place: the model
// table, the default settings and the stream probe.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace qvr {
class ConfigManager;
class AdvancedSettings;
}  // namespace qvr

namespace qvr::cli {

// Model name -> preset record of a loaded ConfigManager.
const nlohmann::ordered_json& model_table(const ConfigManager& manager);
// A fresh copy of the default encoding settings.
nlohmann::ordered_json default_settings(const AdvancedSettings& settings);
// The default audio rate of the settings model (48000).
long long default_audio_samplerate();
// ffprobe's stream and format information of one file (the toolchain's probe, no
// time limit). Throws on failure with the toolchain's error texts.
nlohmann::ordered_json probe_file(const std::string& path);

}  // namespace qvr::cli
