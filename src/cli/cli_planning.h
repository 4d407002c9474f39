#pragma once
// Planning rules of the command-line batch. The rules themselves are the engine's
// shared planning (engine/task_planning.h); this header gives the command line's names
// for them and its own task record rule: the audio rate of the task stands for the
// advanced one, and --enable-filters switches the filter settings on or off.

#include "engine/task_planning.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qvr::cli {

using planning::frames_per_second_used;
using planning::input_frame_rate;
using planning::planned_frames;
using planning::probe_duration;
using planning::scan_video_folder;

// "<stem>_QVR_encoded.mp4" for the last component of path.
inline std::string expected_output_name(const std::string& path) { return planning::output_file_name(path); }

// Everything one task record is made of.
struct TaskPlan : planning::TaskPlan {
    bool enable_filters = false;
};

// The 31-key task record; settings is a fresh EncodingSettings record (defaults).
nlohmann::ordered_json build_task(const TaskPlan& plan, const nlohmann::ordered_json& settings);

}  // namespace qvr::cli
