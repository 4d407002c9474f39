#pragma once
// The developer batch runner: encodes one video or the videos of a folder tree with
// the single-file worker, whose body runs directly on the calling thread (no Qt
// application object, no event loop). Prints a settings block, per file a numbered
// line with its plan and result, and a summary; returns the exit status.

#include "runner/runner_args.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvr::planning {
class NamesAtStart;
}

namespace qvr::runner {

// The model loader's stop when neither the preset nor the options give an output size.
class MissingOutputSize : public std::runtime_error {
public:
    MissingOutputSize() : std::runtime_error("Missing output size. Provide --model-name or --width/--height.") {}
};

// ---- per file ---------------------------------------------------------------

// Width and height of the first video stream as ffmpeg delivers its picture to the
// filter graph (swapped when the stream carries a rotation of 90 or 270 degrees);
// (0, 0) without one or on any failure.
std::pair<long long, long long> _probe_dims(const std::string& path);
// The same, read from a probe document that was already made.
std::pair<long long, long long> _dims_of(const nlohmann::ordered_json& probe);

struct RotateScale {
    bool rotate90 = false;
    long long scale_x = -2;
    long long scale_y = -2;
};
RotateScale _choose_rotate_and_scale(const std::string& orientation, long long out_w, long long out_h, long long in_w,
                                     long long in_h, bool rotation_disabled);

struct TransposeFlags {
    std::optional<int> transpose;
    bool rotate180 = false;
};
TransposeFlags _transpose_from_flags(bool rotate90, bool flip180_checked);

// The model record for the run: the named preset (shallow copy) with the options in
// place of its values. Throws MissingOutputSize; errors of the presets file pass through.
nlohmann::ordered_json _load_model(const RunnerArgs& args);

void _print_global(const RunnerArgs& args, const nlohmann::ordered_json& model_data);

// Encodes input_path, whose picture is dims (_probe_dims) in size, into output_path, a
// file of out_dir (the run's settled name, see planning::distinct_output_paths). Result
// code: 0 encoded, -1 the encode failed or no result arrived, 2 skipped (no video
// stream: a side of 0), 3 an error while running or reporting. names_at_start: the names
// of out_dir when the run began (null: as the encode starts); the output replaces only
// a file whose name meets one of them.
int _run_one(const std::string& input_path, std::pair<long long, long long> dims, const std::string& out_dir,
             const std::string& output_path, const std::string& model_name, const nlohmann::ordered_json& md,
             std::optional<long long> fps, bool disable_rotation, bool flip180, bool verbose,
             const planning::NamesAtStart* names_at_start = nullptr);

// ---- the run ------------------------------------------------------------------

// The default output folder (created with its parents): "QVREncoder_Output" in the
// input folder, or beside the input file.
std::string _default_output_dir(const std::string& input_path);

// Input videos under path (or path itself when it is a file) whose lower-cased names
// end with one of exts: regular files only, top-down, in listing order, skipping
// "QVREncoder_Output", dot-folders and the hidden files of unfinished encodes.
std::vector<std::string> _iter_videos(const std::string& path, const std::vector<std::string>& exts);

// The --exts text as an extension list: split at ",", trimmed, empties dropped, lower-cased.
std::vector<std::string> parse_exts(const std::string& text);

// The frame rate handed to every file: the whole-number part of --fps, none when that is 0.
// Throws std::invalid_argument for an infinite or undefined value.
std::optional<long long> forced_fps(const std::optional<double>& fps);

// Parses argv (without the program name) and runs; the exit status. Everything but
// usage errors goes to standard output; prog is the name in the usage lines.
int main(const std::vector<std::string>& argv, const std::string& prog);

}  // namespace qvr::runner
