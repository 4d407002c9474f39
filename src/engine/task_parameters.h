#pragma once
// TaskParameters: the typed, complete parameters of one file's encode, made from a
// BatchTask record by from_dict with every missing or empty value filled from a fixed
// fallback or from the encoding defaults.

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvr {

// A text that does not read as the number a field needs ("invalid literal for int()
// with base 10: '1080.0'", "could not convert string to float: 'abc'").
class TaskValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A value of a kind that cannot be converted (a list where a number belongs).
class TaskTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TaskParameters {
    std::string file_path;
    std::string output_folder;
    std::string model;
    nlohmann::ordered_json transpose;  // as stored in the task (1, 2) or null
    bool rotate180 = false;
    nlohmann::ordered_json fps;        // as stored, or null
    nlohmann::ordered_json scale_x;    // as stored, or null
    nlohmann::ordered_json scale_y;    // as stored, or null
    long long output_w = 0;
    long long output_h = 0;
    std::string video_codec;
    long long audio_samplerate = 0;
    bool use_crf = true;
    double crf_value = 0.0;
    std::string preset;
    std::string pix_fmt;
    bool hwaccel = false;
    std::string vtag;
    std::string encoder_override;
    std::string global_args;
    std::string output_args;
    std::string expected_output;
    // The task's FilterSettings as stored (shared, read only), or the record inside the
    // encoding defaults when the task has none; nullptr = nothing.
    std::shared_ptr<const nlohmann::ordered_json> filters;

    // Reads the 23 keys the engine uses; every other key is ignored. Throws
    // TaskValueError / TaskTypeError when a value cannot be converted.
    static TaskParameters from_dict(const nlohmann::ordered_json& task);
};

}  // namespace qvr
