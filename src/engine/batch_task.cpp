/*
 * Builds a task record with neutral values and fills its settings part from a settings record,
 * with the encoding defaults standing in for absent keys.
 */
#include "engine/batch_task.h"

#include "presets/advanced_settings.h"

namespace qvr::batch_task {

using json = nlohmann::ordered_json;

BatchTask make_default() {
    const json& d = AdvancedSettings::DEFAULTS();
    // An ordered_json object keeps insertion order, so the order of these assignments is the order
    // of the record's keys and must match KEYS.
    BatchTask t = json::object();
    t["file_path"] = "";
    t["output_folder_path"] = "";
    t["model"] = nullptr;
    t["transpose"] = nullptr;
    t["rotate180"] = false;
    t["fps"] = nullptr;
    t["scale_x"] = nullptr;
    t["scale_y"] = nullptr;
    t["output_x"] = 0;
    t["output_y"] = 0;
    t["video_codec"] = "libkvazaar";
    t["audio_samplerate"] = d.at("audio_samplerate");
    t["expected_output"] = "";
    t["duration_s"] = 0.0;
    t["input_fps"] = 0.0;
    t["plan_frames"] = 0;
    t["plan_fps_used"] = 0;
    apply_settings(t, d);
    return t;
}

void apply_settings(BatchTask& task, const json& settings) {
    const json& d = AdvancedSettings::DEFAULTS();
    if (!task.is_object()) task = json::object();
    const bool have = settings.is_object();
    for (const auto& [task_key, settings_key] : SETTINGS_KEYS) {
        auto it = have ? settings.find(settings_key) : settings.end();
        // A key that is present with null counts as present and is copied as null; only an absent
        // key takes the default.
        task[task_key] = (have && it != settings.end()) ? *it : d.at(settings_key);
    }
    auto f = have ? settings.find("filters") : settings.end();
    task["filters"] = (have && f != settings.end()) ? *f : d.at("filters");
}

}  // namespace qvr::batch_task
