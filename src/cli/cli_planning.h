#pragma once
// Planning rules of the command-line batch: frame rate and duration read from a probe,
// the frame plan, the expected output name, the folder scan, and the task record.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qvr::cli {

// avg_frame_rate "n/d" as n / (d or 1); 0.0 when absent, empty or not two whole numbers.
double input_frame_rate(const nlohmann::ordered_json& stream);
// format.duration as seconds; 0.0 when absent, false-like or unreadable.
double probe_duration(const nlohmann::ordered_json& probe);
// 30 with --fps30; else the rounded input rate when above 0; else 30.
int frames_per_second_used(double input_fps, bool fps30);
// round(duration * fps) half to even, at least 0; 0 without a duration.
long long planned_frames(double duration_s, int fps_used);
// "<stem>_QVR_encoded.mp4" for the last component of path.
std::string expected_output_name(const std::string& path);

// Video files of one folder, one level deep, in directory order: regular files
// (links followed) whose names end with one of exts (any case). Dot-files count.
// Throws std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::string> scan_video_folder(const std::string& folder, const std::vector<std::string>& exts);

// Everything one task record is made of.
struct TaskPlan {
    std::string file_path;
    std::string output_folder;
    std::string model;                    // the preset's own name
    std::optional<int> transpose;
    bool rotate180 = false;
    bool fps30 = false;
    long long output_x = 0;
    long long output_y = 0;
    std::string video_codec;
    long long audio_samplerate = 48000;
    double duration_s = 0.0;
    double input_fps = 0.0;
    long long plan_frames = 0;
    int plan_fps_used = 30;
    bool enable_filters = false;
};

// The 31-key task record; settings is a fresh EncodingSettings record (defaults).
nlohmann::ordered_json build_task(const TaskPlan& plan, const nlohmann::ordered_json& settings);

}  // namespace qvr::cli
