#pragma once
// The FFmpeg toolchain: resolution and cache of ffmpeg/ffprobe inside the one FFmpeg
// directory (never the system search path), the FFmpeg child environment, encoder and
// hardware-accelerator listings, the HEVC encoder choice, the build's version, each
// encoder's quality options, the launcher and the stream probe.
//
// The FFmpeg directory is the one qvr::utils::get_ffmpeg_path() decides from the host
// description in force (qvr::host()); tests choose it through the host description
// (a development run uses the host's working directory).
//
// Diagnostic lines tagged "[cache]", "[hw]", "[ffmpeg-list]", "[codec-detect]",
// "[ffmpeg-cmd]" and "[ffprobe]" go through ffmpeg_process_manager::_log (flushed);
// "[LOGGING]" lines go to std::cout without a flush.
//
// One header over five source files, one per concern: ffmpeg_resolution.cpp (resolution,
// cache and child environment), ffmpeg_listings.cpp (encoder and accelerator listings,
// HEVC choice, version), ffmpeg_hw_trial.cpp (hardware trial), ffmpeg_quality_options.cpp
// (ENCODER_CONFIGS and the quality options) and ffmpeg_probing.cpp (launcher and probe);
// ffmpeg_utils_shared.h holds the text and child-option helpers they share.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "toolchain/ffmpeg_builder.h"
#include "toolchain/ffmpeg_mode.h"
#include "toolchain/process.h"

namespace qvr {

// A file that should be there is not (Python's FileNotFoundError). The text is the
// message alone.
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A probe that gave no answer about a file. Its text names the file and the cause:
// "could not check the audio of a.mp4: ffprobe exited with status 1: <ffprobe's last
// error line>".
class ProbeFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace ffmpegUtils {

// ---------------------------------------------------------------- resolution and cache

// The cache of resolved executables (one process-wide instance).
struct CommandCache {
    std::optional<std::string> ffmpeg;
    std::optional<std::string> ffprobe;    // any name other than "ffmpeg" is cached here
    std::optional<std::string> base_path;  // directory the cached paths were resolved in
};
// A copy of the cache as it stands.
CommandCache cmd_cache();

// Writes "[cache] Manually clearing command cache" and empties the cache.
void clear_cmd_cache();
// Full path of "ffmpeg"/"ffprobe" inside the FFmpeg directory (".exe" on Windows).
// Throws FileNotFoundError ("Could not find bundled '<name>' ...").
std::string _resolve_cmd(const std::string& cmd_basename);
// _resolve_cmd("ffmpeg").
std::string _ffmpeg_exe();
// A copy of this process's environment with the FFmpeg directory put first in the
// library search path: LD_LIBRARY_PATH on Linux, PATH on Windows, unchanged on macOS.
// No empty element is ever added (no leading/trailing separator).
std::map<std::string, std::string> _get_ffmpeg_env();
// Runs args (stdout+stderr merged) for at most timeout seconds; the output text
// (invalid UTF-8 dropped), or "(error running <args joined>: <error>)". Never throws.
// A child that outlives the time-out is killed and reaped.
std::string _get_cmd_output(const std::vector<std::string>& args, double timeout = 8.0,
                            unsigned long creationflags = 0);
// File names to try for base: [base] on macOS and Linux; on Windows base with each
// PATHEXT extension (lower case) unless base already carries one.
std::vector<std::string> _pathext_variants(const std::string& base);
// Whether path lies inside root (or is root), by whole components. Never throws.
bool _is_under(const std::string& path, const std::string& root);
// Whether `ffmpeg_path -hide_banner -encoders` lists encoder (substring). Never throws.
bool _check_encoder_support(const std::string& ffmpeg_path, const std::string& encoder);

// ---------------------------------------------------------------- listings

extern const std::vector<std::string> H264_ENCODERS;
extern const std::vector<std::string> HEVC_ENCODERS;
// Encoder name to family ("h264"/"hevc"), 17 entries in table order.
extern const std::vector<std::pair<std::string, std::string>> ENCODER_FAMILIES;
struct HwaccelMethod {
    std::string method;
    std::vector<std::string> extra_args;
};
extern const std::vector<HwaccelMethod> HWACCEL_PRIORITY;

// Names listed by the installed ffmpeg, by type, in listing order.
struct AvailableEncoders {
    std::vector<std::string> video;
    std::vector<std::string> audio;
    // {"video": [...], "audio": [...]}
    nlohmann::ordered_json to_json() const;
};

// Runs args (stdout+stderr merged); the output text (invalid UTF-8 dropped) whatever
// the exit status, "" when the run fails or times out (with an "[ffmpeg-list] " line).
// Errors of the creation flags or the environment pass to the caller.
std::string _run_ffmpeg_list_command(const std::vector<std::string>& args, double timeout = 10.0);
// Every encoder name of any type. Throws FileNotFoundError when ffmpeg is missing.
std::set<std::string> _list_ffmpeg_encoders();
// Never throws (empty lists and a "[codec-detect] " line on any error).
AvailableEncoders get_available_encoders();
// The listing of an ffmpeg that is there but could not be run (refused, not executable,
// timed out), or that ended with a failure and listed nothing: "could not list the
// encoders of <path>: Resource temporarily unavailable", "... of <path>: exit status
// 127: <the first line of its error output>".
class EncoderListingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The same listing, where a run that fails is an error: empty lists when no ffmpeg is
// installed, EncoderListingError when the installed one cannot be run or exits non-zero
// without a listing.
AvailableEncoders list_available_encoders();
// "could not list the encoders of <exe>: <cause>", the text of EncoderListingError.
std::string listing_failure_text(const std::string& exe, const std::string& cause);
// How a run that ended without an answer ended: "exit status 127" or "ended by signal 9"
// (a negative status), then ": " and the first non-blank line of its error output when
// it wrote one.
std::string failed_run_cause(int returncode, const std::string& error_output);
// Accelerator method names in listing order. Throws FileNotFoundError when ffmpeg is missing.
std::vector<std::string> _list_ffmpeg_hwaccels();
// Whether the installed ffmpeg lists the filter `name`. Its filter listing is read once
// per ffmpeg executable and kept for the process; false when it cannot be read.
bool _ffmpeg_lists_filter(const std::string& name);
// The preferred hardware encoder of "h264"/"hevc" (exact) that encoders holds.
std::optional<std::string> _detect_hw_encoder(const std::string& fmt, const std::set<std::string>& encoders);
// "h264", "hevc" or "" (case-insensitive, not trimmed).
std::string _codec_family_from_encoder_name(const std::optional<std::string>& encoder);

// ---------------------------------------------------------------- hardware trial

// Whether the FFmpeg build in force can open the hardware encoder on this machine: one
// generated frame is encoded with it to nothing. A build may list encoders whose
// hardware or driver is missing here. Each answer is kept for the rest of the process,
// keyed by the ffmpeg executable (its path, size and modification time). Never throws:
// a missing ffmpeg or a run that fails counts as "cannot open".
bool _hw_encoder_opens(const std::string& encoder);
// Whether the build can create the hardware device of a decoding method ("cuda", ...)
// on this machine; kept like the encoder trial.
bool _hwaccel_opens(const std::string& method);
// The preferred hardware encoder of "h264"/"hevc" that encoders holds and that opens
// here (_detect_hw_encoder's order; a listed encoder that fails its trial is skipped
// with a "[hw] " line).
std::optional<std::string> _detect_working_hw_encoder(const std::string& fmt, const std::set<std::string>& encoders);

// ---------------------------------------------------------------- HEVC choice and version

// "libx265" (GPL mode) or "libkvazaar" (LGPL mode, or unknown mode first).
// Throws std::runtime_error with the "CRITICAL: ..." texts.
std::string get_best_hevc_encoder();

struct FFmpegVersionInfo {
    std::string version = "Unknown";
    std::string configuration;
    std::string build_date;
    std::string full_output;
    // {"version", "configuration", "build_date", "full_output"}
    nlohmann::ordered_json to_json() const;
};
// Never throws.
FFmpegVersionInfo get_ffmpeg_version_info();
// The parsing half of get_ffmpeg_version_info, on a given `ffmpeg -version` text.
FFmpegVersionInfo parse_ffmpeg_version_output(const std::string& output);

// ---------------------------------------------------------------- quality options

struct EncoderConfig {
    std::optional<std::string> crf_param;  // option receiving the quality value; "qp" special
    bool supports_preset = false;
    bool supports_pix_fmt = false;
    std::vector<std::pair<std::string, std::string>> fixed_opts;
    bool qp_per_frame_type = false;
    std::string kvazaar_params;  // the "kvazaar-params" field ("" = absent)
};
// Lower-case encoder name to its configuration, eleven rows in table order.
extern const std::vector<std::pair<std::string, EncoderConfig>> ENCODER_CONFIGS;
// The row of a lower-case encoder name, or nullptr.
const EncoderConfig* find_encoder_config(const std::string& name);

// FFmpeg output option name (no dash) to value (text, or integer for quality values),
// entries in the order they were added. Hand it to the builder with
// ffmpeg::kwargs_from_json.
using QualityOptions = nlohmann::ordered_json;

// crf_value may be any JSON value: a value that cannot be rounded (text, null, NaN,
// infinity) silently leaves the quality option out.
QualityOptions _quality_args_for_encoder(const std::optional<std::string>& encoder, bool use_crf,
                                         const nlohmann::ordered_json& crf_value, const std::string& preset,
                                         const std::string& pix_fmt, const std::string& vtag);
inline QualityOptions _quality_args_for_encoder(const std::optional<std::string>& encoder, bool use_crf,
                                                double crf_value, const std::string& preset,
                                                const std::string& pix_fmt, const std::string& vtag) {
    return _quality_args_for_encoder(encoder, use_crf, nlohmann::ordered_json(crf_value), preset, pix_fmt, vtag);
}

// ---------------------------------------------------------------- launch and probe

// Resolves cmd, compiles stream_spec with it (and "-y" when overwrite_output), writes
// "[ffmpeg-cmd] <args joined by blanks>", starts the child (stdin piped when
// pipe_stdin; stdout/stderr piped when their flag or quiet is set, else inherited)
// with the FFmpeg environment, registers it with ProcessRegistry and returns it.
// Throws FileNotFoundError (nothing written or started) or ProcessStartError.
std::shared_ptr<Process> _patched_run_async(const ffmpeg::OutputStream& stream_spec,
                                            const std::string& cmd = "ffmpeg", bool pipe_stdin = false,
                                            bool pipe_stdout = false, bool pipe_stderr = false,
                                            bool quiet = false, bool overwrite_output = false,
                                            const std::optional<std::string>& cwd = std::nullopt);

// The run of _patched_probe in two steps: _prepare_probe resolves the executable and
// makes the command, environment and flags (writing the lookup's diagnostic lines);
// _run_probe runs it and reads the document, writing nothing, so several may run at
// once on other threads. They throw what _patched_probe throws. A stop asked through
// `stop` kills the running ffprobe (the run then fails as a non-zero exit does).
struct ProbeRun {
    ProcessOptions options;
    std::optional<double> timeout;
    StopToken stop;
};
ProbeRun _prepare_probe(const std::string& filename, const std::string& cmd = "ffprobe",
                        std::optional<double> timeout = std::nullopt, const ffmpeg::Kwargs& kwargs = {});
nlohmann::ordered_json _run_probe(const ProbeRun& run);

// Runs "<ffprobe> -show_format -show_streams -of json <kwargs...> <filename>" and returns
// the parsed document. Throws FileNotFoundError, ProcessStartError, TimeoutExpired (the
// child is then killed and reaped), FfmpegRunError (non-zero exit, carrying both
// outputs), std::runtime_error for invalid UTF-8, nlohmann::json::parse_error.
nlohmann::ordered_json _patched_probe(const std::string& filename, const std::string& cmd = "ffprobe",
                                      std::optional<double> timeout = std::nullopt,
                                      const ffmpeg::Kwargs& kwargs = {});

// The form of a media path to hand to ffmpeg or ffprobe so that it is read as that
// file: a relative path that begins with "-" (read as an option) or holds a ":" before
// its first "/" (read as a protocol, "clip:take1.mp4" or "Trip: Paris/a.mp4") gets "./"
// in front; every other path is returned unchanged. Messages keep the path as given.
std::string _media_path_arg(const std::string& path);

// The turn, in degrees clockwise or counter-clockwise folded to 0, 90, 180 or 270, that
// a video stream of a probe document carries: the "rotation" of its side data (display
// matrix), else its "rotate" tag; 0 when it carries none.
int _stream_rotation(const nlohmann::ordered_json& stream);
// Whether ffmpeg hands the stream's picture to the filter graph with width and height
// swapped (it turns a stream with a rotation of 90 or 270 degrees upright first).
bool _rotation_swaps_sides(const nlohmann::ordered_json& stream);

// 0 for 0, -1 for everything else (no value included).
int _normalize_return_code(std::optional<int> rc);

// (first video stream, duration in seconds) or (nullopt, nullopt). Never throws on
// ordinary errors; failures are written as "[ffprobe] " lines.
std::pair<std::optional<nlohmann::ordered_json>, std::optional<double>> _ffprobe_video_info(const std::string& path);
// Whether the probe finds an audio stream. A probe that gives no answer is never taken
// for a file without sound: it writes its "[ffprobe] " lines and throws ProbeFailed.
bool _has_audio(const std::string& filename);

// The same two probes printing nothing: what they found, and the "[ffprobe] " lines
// they would have written (for the caller to write when the answer is used). ffprobe
// should be resolved already: a first look-up still prints its own lines.
struct VideoInfoProbe {
    std::optional<nlohmann::ordered_json> vinfo;
    std::optional<double> vdur;
    // A cover picture comes before vinfo's stream in the file (see _attached_picture_before).
    bool after_attached_picture = false;
    std::vector<std::string> log_lines;
};
VideoInfoProbe _probe_video_info(const std::string& path);
struct AudioProbe {
    bool has_audio = false;
    // Set when the probe gave no answer (ffprobe could not start, failed, was killed,
    // timed out, or wrote what cannot be read): the cause, as ProbeFailed tells it.
    // has_audio then says nothing.
    std::optional<std::string> failure;
    std::vector<std::string> log_lines;
};
AudioProbe _probe_audio(const std::string& filename);
// The answer of an audio probe, taken by the one who uses it: writes its lines, then
// gives has_audio, or throws ProbeFailed when the probe gave no answer.
bool _audio_answer(const AudioProbe& probe);
// The same two probes with their run prepared already (_prepare_probe of the file,
// with {"select_streams": "a"} for the audio probe): they run it and print nothing
// at all, so they may run on any thread.
VideoInfoProbe _probe_video_info(const std::string& path, const ProbeRun& run);
AudioProbe _probe_audio(const std::string& filename, const ProbeRun& run);

}  // namespace ffmpegUtils

namespace ffmpeg {
// The builder's probe: the toolchain's probe.
inline nlohmann::ordered_json probe(const std::string& filename, const std::string& cmd = "ffprobe",
                                    std::optional<double> timeout = std::nullopt, const Kwargs& kwargs = {}) {
    return ffmpegUtils::_patched_probe(filename, cmd, timeout, kwargs);
}
// The builder's asynchronous run: the toolchain's launcher.
inline std::shared_ptr<Process> run_async(const OutputStream& stream_spec, const std::string& cmd = "ffmpeg",
                                          bool pipe_stdin = false, bool pipe_stdout = false,
                                          bool pipe_stderr = false, bool quiet = false,
                                          bool overwrite_output = false,
                                          const std::optional<std::string>& cwd = std::nullopt) {
    return ffmpegUtils::_patched_run_async(stream_spec, cmd, pipe_stdin, pipe_stdout, pipe_stderr, quiet,
                                           overwrite_output, cwd);
}
}  // namespace ffmpeg

}  // namespace qvr
