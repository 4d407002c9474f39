#pragma once
// BatchTask: the per-file encoding task that the planners (window and command line)
// build and the batch worker reads. A string-keyed record with 31 keys in a fixed
// order; every reader supplies its own default for a missing key. The empty record
// stands for a file that cannot be planned.

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace qvr {

using BatchTask = nlohmann::ordered_json;

namespace batch_task {

// The keys in the order in which a planner inserts them.
inline constexpr std::array<const char*, 31> KEYS = {
    "file_path",          "output_folder_path", "model",          "transpose",
    "rotate180",          "fps",                "scale_x",        "scale_y",
    "output_x",           "output_y",           "video_codec",    "audio_samplerate",
    "expected_output",    "duration_s",         "input_fps",      "plan_frames",
    "plan_fps_used",      "adv_use_crf",        "adv_crf_value",  "adv_preset",
    "adv_output_pix_fmt", "adv_hwaccel",        "adv_include_audio", "adv_audio_samplerate",
    "adv_vtag",           "adv_video_filter",   "adv_audio_filter", "adv_global_args",
    "adv_output_args",    "adv_encoder_override", "filters"};

// The thirteen settings keys a task carries: (task key, EncodingSettings key), in task order.
inline constexpr std::array<std::pair<const char*, const char*>, 13> SETTINGS_KEYS = {{
    {"adv_use_crf", "use_crf"},
    {"adv_crf_value", "crf_value"},
    {"adv_preset", "preset"},
    {"adv_output_pix_fmt", "output_pix_fmt"},
    {"adv_hwaccel", "hwaccel_enabled"},
    {"adv_include_audio", "include_audio"},
    {"adv_audio_samplerate", "audio_samplerate"},
    {"adv_vtag", "video_tag"},
    {"adv_video_filter", "video_filter"},
    {"adv_audio_filter", "audio_filter"},
    {"adv_global_args", "global_args"},
    {"adv_output_args", "output_args"},
    {"adv_encoder_override", "encoder_override"},
}};

// A task with all 31 keys in order, holding neutral values: texts empty, "model",
// "transpose", "fps", "scale_x", "scale_y" null, sizes and plan numbers 0,
// "video_codec" "libkvazaar", "audio_samplerate" 48000, and the settings keys and
// "filters" from the encoding defaults.
BatchTask make_default();

// Writes the thirteen settings keys and "filters" from an EncodingSettings record
// (a key the record lacks takes the encoding default). Values are copied unchanged.
void apply_settings(BatchTask& task, const nlohmann::ordered_json& settings);

// The empty record (no keys) marks a file that cannot be planned.
inline bool is_unplannable(const BatchTask& task) { return !task.is_object() || task.empty(); }

}  // namespace batch_task
}  // namespace qvr
