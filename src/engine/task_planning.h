#pragma once
// Planning of one batch, shared by the command line and the window: which files an
// input choice names, what a probe says about a file's video stream, the rotation
// decision for it, the frame plan, the output file name and the BatchTask record.
// Everything here is free of Qt and keeps no state.

#include "engine/batch_task.h"
#include "engine/ffmpeg_engine.h"
#include "platform/operation.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qvr::planning {

// The endings of the files a folder or a file set contributes (compared in lower case).
const std::vector<std::string>& video_exts();
// Case-insensitive test of a name's ending against exts.
bool has_video_ending(const std::string& name, const std::vector<std::string>& exts);

// ---- input collection ---------------------------------------------------------------

// Video files of one folder, one level deep, in directory order: regular files (links
// followed) whose names end with one of exts (any case). Dot-files count, but not the
// hidden files of unfinished encodes (partialOutput::is_partial_name). Each entry is
// the folder joined with the entry's name. Throws std::filesystem::filesystem_error
// when the folder cannot be read.
std::vector<std::string> scan_video_folder(const std::string& folder, const std::vector<std::string>& exts);

// The three ways of naming the input.
enum class InputMode { SingleFile, Folder, FileSet };

struct InputSelection {
    InputMode mode = InputMode::SingleFile;
    std::string file_path;                // single file
    std::string folder_path;              // folder
    std::vector<std::string> file_list;   // file set
};

// The input files of a selection: a folder's video files (empty when it is not a
// folder); the existing video files of a file set in list order, repetitions kept; the
// single file when it exists, whatever its ending. Any error gives an empty list.
std::vector<std::string> collect_input_files(const InputSelection& selection,
                                             const std::vector<std::string>& exts = video_exts());

// ---- probes ----------------------------------------------------------------------------

// The outcome of one ffprobe run: the document, or the error it raised, and the
// diagnostic lines that looking up ffprobe wrote for it (for the caller to print with
// the file's own lines).
struct ProbeOutcome {
    nlohmann::ordered_json document;
    std::exception_ptr error;
    std::string lookup_lines;
};

// The toolchain's probe of each path, several at a time; the outcomes in the order of
// `paths`. Each probe is prepared on the calling thread, with the console lines it
// writes kept in its outcome (the calling thread's console lines only, see
// console::KeepThisThreadsLines); only the ffprobe runs happen on other threads.
// `prepared`, when given, is called on the calling thread once every probe is prepared
// (ffprobe looked up), before the runs start. When the process may make fewer threads
// than it asks for (none at all, even), the calling thread takes its share of the runs.
// A stop asked through `stop` kills the ffprobe runs under way and starts no other; the
// probes it cut short have an error.
std::vector<ProbeOutcome> run_probes(const std::vector<std::string>& paths,
                                     const std::function<void()>& prepared = {}, StopToken stop = {});

// ---- probe reading -------------------------------------------------------------------

// What planning needs from one file's probe.
struct ProbedVideo {
    nlohmann::ordered_json stream;  // the first video stream record
    long long width = 0;
    long long height = 0;
    double input_fps = 0.0;
    double duration_s = 0.0;
    // The sample aspect ratio when it is known and not 1:1, else {1, 1}.
    std::pair<long long, long long> sample_aspect{1, 1};
};

// The highest source frame rate and the longest duration that a file may have. Faster
// or longer is no video that a player shows (a rate of 1000000 frames per second, a
// duration of 1e300 s) and would overflow the frame counts.
inline constexpr double kMaxFrameRate = 1000.0;
inline constexpr double kMaxDurationSeconds = 1e9;

// Reads a probe document: the first stream whose codec_type is "video" and that is not
// an attached (cover) picture (a stream before
// it without codec_type, a document without "streams", a width or height that is not a
// whole number all throw, with Python's texts such as "'codec_type'" or "invalid literal
// for int() with base 10: 'x'"); nullopt when the file has no video stream. A frame rate
// above kMaxFrameRate, or a duration that is not finite or above kMaxDurationSeconds,
// throws std::runtime_error naming the value ("the video's frame rate 3000000000/1 is
// out of range (more than 1000 frames per second)").
std::optional<ProbedVideo> read_probe(const nlohmann::ordered_json& probe);

// avg_frame_rate "n/d" as n / (d or 1); 0.0 when absent, empty or not two whole numbers.
double input_frame_rate(const nlohmann::ordered_json& stream);
// format.duration as seconds; 0.0 when absent, false-like or unreadable.
double probe_duration(const nlohmann::ordered_json& probe);

// ---- decisions -------------------------------------------------------------------------

// The width the picture is shown at: the stored width times the sample aspect ratio
// (rounded), the stored width for square or unknown pixels.
long long display_width(const ProbedVideo& video);

// The rotation of one probed file for an output size: the one place where a file's
// size enters the decision (ffmpegUtils::_determine_rotation). The size is the picture
// as ffmpeg delivers it to the filter graph, in its display shape (display_width):
// width and height swapped when the stream carries a rotation of 90 or 270 degrees.
ffmpegUtils::RotationDecision decide_rotation(const ProbedVideo& video, long long output_w, long long output_h,
                                              bool disable_rotation, bool flip_180);

// 30 with the 30 fps option; else the input rate (at most kMaxFrameRate) rounded half to
// even when above 0; else 30.
int frames_per_second_used(double input_fps, bool fps30);
// round(duration * fps) half to even, at least 0; 0 without a duration.
long long planned_frames(double duration_s, int fps_used);

// The output file name of an input path: the name without its last extension (leading
// dots never start one) through ffmpegUtils::_format_output_filename. The path helpers
// are paths::path_basename, path_stem and path_join (platform/paths.h).
std::string output_file_name(const std::string& input_path);

// Where the file of a path lands, as a key: its folder (made absolute, its links
// resolved) joined with its name, in the form in which case-blind file systems and the
// devices' cards compare names (nameFold::fold: without regard to letter case, "É"
// meets "é", and in any Unicode normalisation). Two paths of one key may name one file;
// every check of whether an output may land somewhere compares these keys.
std::string landing_key(const std::string& path);
// The keys of an input file: where it lies and, when it is a link, where its file lies.
std::vector<std::string> input_keys(const std::string& path);

// The names that output folders held when a batch began, by landing_key. An output may
// replace a file at its name only when a name that meets it was there then (an earlier
// output); a file that appeared since (possibly another input's output, under a name
// that the folder, comparing names in its own way, takes for this one) stays.
class NamesAtStart {
public:
    NamesAtStart() = default;
    // Reads these folders now; one that does not exist holds nothing.
    explicit NamesAtStart(const std::vector<std::string>& folders);
    // Whether a name that meets the name of `path` was in its folder. For a folder that
    // could not be read, whatever was there may be replaced, as an earlier output is.
    bool held(const std::string& path) const;

private:
    std::set<std::string> keys_;
    std::set<std::string> unread_folders_;  // by folder_key
};

// Output paths for a batch, one per (output folder, input path) in `slots`, such that no
// two inputs share one and none lands on an input (of `slots` or of `other_inputs`, the
// collected files that the batch leaves out), compared by landing_key: an input whose
// output name (output_file_name, fitted as below) is taken by no other input of the
// batch in the same folder and is no input's place keeps it; the others get the name of
// the input file's whole name, its extension included ("clip.MOV" gives
// "clip_MOV_QVR_encoded.mp4"), with "_2", "_3", ... added where that is taken still. Every name, plain or suffixed, is fitted to
// its folder first (partialOutput::ask_name): where the folder refuses its characters,
// each one that FAT and exFAT refuse becomes "_"; where it is too long, the input's stem
// in it is cut short, at the start of a UTF-8 character, until the folder takes it. The
// fitted names are the ones compared. One file listed twice is one input: its entries
// share a name. The result does not depend on the order of `slots`.
struct OutputSlot {
    std::string output_folder;
    std::string input_path;
};
std::vector<std::string> distinct_output_paths(const std::vector<OutputSlot>& slots,
                                               const std::vector<std::string>& other_inputs = {});

// The same for tasks already built: every task's "expected_output" (in its
// "output_folder_path") made distinct as above. Returns the number of tasks renamed.
std::size_t make_outputs_distinct(std::vector<BatchTask>& tasks, const std::vector<std::string>& other_inputs = {});

// The collected files that a plan leaves out, by reason.
struct LeftOut {
    int unreadable = 0;  // the probe failed, or its answer could not be read
    int no_video = 0;    // no video stream (an attached picture is none)
    int total() const { return unreadable + no_video; }
    // "Left out: 3 (could not be read: 2, no video stream: 1)", naming only the reasons
    // that occur; "" when nothing was left out.
    std::string summary() const;
};

// ---- the task record -------------------------------------------------------------------

// Everything one task record is made of besides the settings.
struct TaskPlan {
    std::string file_path;
    std::string output_folder;
    nlohmann::ordered_json model;  // the preset's name, or null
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
    // The output path; "" gives the output folder joined with output_file_name(file_path).
    std::string expected_output;
};

// The 31-key record in the order of batch_task::KEYS. The thirteen adv_ values come
// from `settings` (an EncodingSettings record) by name, copied unchanged; a missing
// name throws std::out_of_range. "filters" is the settings' own, or the default one
// when the settings have none. "expected_output" is the plan's, else the output folder
// joined with output_file_name(file_path).
BatchTask build_task(const TaskPlan& plan, const nlohmann::ordered_json& settings);

}  // namespace qvr::planning
