#pragma once
// The engine's per-file functions: rotation decision, the standard-path filter graph,
// encoder and decoder choice, the run of one ffmpeg child with its progress stream,
// filter availability and output naming.

#include "engine/encode_types.h"
#include "engine/video_source.h"
#include "engine/thread_join.h"
#include "platform/operation.h"
#include "toolchain/ffmpeg_builder.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvr {

class Process;
struct TaskParameters;

namespace ffmpegUtils {

// ---- rotation ---------------------------------------------------------------

// (transpose direction or none, rotate180)
using RotationDecision = std::pair<std::optional<int>, bool>;
RotationDecision _determine_rotation(int input_w, int input_h, int output_w, int output_h,
                                     bool disable_rotation, bool flip_180);

// ---- progress stream ----------------------------------------------------------

// A stop asked through `stop` ends the reading before the next line.
// Reads the "-progress pipe:1" stream of `proc` (see _read_progress_stream), then joins
// `stderr_threads` (5.0 s each) on every way out.
void _read_progress_lines(const std::shared_ptr<Process>& proc, std::optional<double> duration_s,
                          const FrameCallback& on_frame = {}, const PctCallback& on_pct = {},
                          const std::vector<NamedThreadPtr>& stderr_threads = {}, StopToken stop = {});

// The same reading over any line source: `next_line` returns the next raw line (without
// its '\n') or nullopt at the end of the stream; it may throw, which ends the reading.
void _read_progress_stream(const std::function<std::optional<std::string>()>& next_line,
                           std::optional<double> duration_s, const FrameCallback& on_frame,
                           const PctCallback& on_pct, StopToken stop = {});

// Starts the "stderr-drain" thread that copies the child's error lines to the console
// as "[ffmpeg-stderr] <line>"; a line that reports a failed write of the output also
// goes to the WriteErrorWatch of the calling thread, when it has one.
NamedThreadPtr _drain_stderr_async(const std::shared_ptr<Process>& proc);

// ---- signals ------------------------------------------------------------------

// Emits through `emit_fn`; any error of the emission is swallowed.
template <class F>
void _safe_emit(F&& emit_fn) noexcept {
    try {
        emit_fn();
    } catch (...) {
    }
}

// Emits the file's target frame rate: the forced `fps` (any non-null value, 0 included;
// a value that does not convert to a real throws std::invalid_argument), else the
// stream's positive avg_frame_rate, else nothing.
void _calculate_and_emit_fps(const nlohmann::ordered_json& vinfo, const nlohmann::ordered_json& fps,
                             const std::function<void(double)>& target_fps_signal);

// ---- filter availability and naming ------------------------------------------------

// True when the GPU filter module is part of this build (it always is here).
extern const bool FILTERS_AVAILABLE;

std::pair<bool, std::string> _check_filter_availability(const nlohmann::ordered_json& filters_config);
void _log_filter_status(const nlohmann::ordered_json& filters_config, const std::string& context = "");

std::string _format_output_filename(const std::string& base_stem, const std::string& model, int out_w,
                                    int out_h, const std::string& codec);

// ---- encoder choice and the standard run -------------------------------------------

// The two probes of one file, its stream probe and its audio probe, running at the
// same time, each its own ffprobe. Their lines are written by whoever takes the answers.
// Probes whose answers will not be taken are dropped with drop_file_probes.
struct FileProbes {
    std::string path;
    std::shared_future<VideoInfoProbe> video;
    std::shared_future<AudioProbe> audio;
    // Asking it kills the ffprobe children still running (their answers then fail).
    StopSource stop;
};
// Starts both probes of `path`: ffprobe is looked up and both commands are made here
// (printing what that always printed), the two ffprobe runs go on on helper threads.
// When the look-up fails the probes run where their answers are taken, one after the
// other, as they always did; so does a probe for which no thread can be made.
FileProbes _start_file_probes(const std::string& path);
// The same, started ahead of time (while another file encodes): nullopt unless ffprobe
// is already looked up. Nothing is printed now: what the start would have printed comes
// with the stream probe's answer, in the file's own turn.
std::optional<FileProbes> _start_file_probes_ahead(const std::string& path);
// Forgets probes whose answers will not be taken: their ffprobe children are killed
// and reaped and their threads joined before this returns; nothing is printed.
void drop_file_probes(std::optional<FileProbes>& probes);
// Drops the probes it watches when it goes away, unless they were taken (reset) by then.
struct DropFileProbesOnExit {
    std::optional<FileProbes>& probes;
    ~DropFileProbesOnExit() { drop_file_probes(probes); }
};

// Probes the file and makes the per-file decisions; nullopt when no video stream was
// found. Errors of the encoder and accelerator listings reach the caller. `probes`,
// when given and of this file, are the file's probes started earlier.
std::optional<EncodingContext> _prepare_encoding_context(const std::string& file_path, const std::string& video_codec,
                                                         bool want_hw, double crf, const std::string& preset,
                                                         const std::string& pix_fmt, const std::string& vtag,
                                                         const std::string& override_name,
                                                         const FileProbes* probes = nullptr);

// (encoder name, its output options)
std::pair<std::string, nlohmann::ordered_json> _choose_encoder(const std::string& requested_codec, bool want_hw,
                                                               const std::string& override_name, double default_crf,
                                                               const std::string& default_preset,
                                                               const std::string& default_pix_fmt,
                                                               const std::string& default_vtag);

// (decoder name or none, its extra global arguments)
std::pair<std::optional<std::string>, std::vector<std::string>> _select_decode_hwaccel();

// The standard path's graph: (video end, audio end). Runs one audio probe of in_path
// unless `has_audio` already answers it; a probe that gives no answer throws ProbeFailed.
// The video ends with "setsar=1": square pixels.
// transpose, fps, scale_x and scale_y are null or numbers (converted as int()/float()).
std::pair<ffmpeg::Stream, ffmpeg::Stream> _build_graph(const std::string& in_path, const nlohmann::ordered_json& transpose,
                                                       bool rotate180, const nlohmann::ordered_json& fps,
                                                       const nlohmann::ordered_json& scale_x,
                                                       const nlohmann::ordered_json& scale_y, long long out_w,
                                                       long long out_h, long long audio_samplerate,
                                                       std::optional<double> video_duration,
                                                       const std::optional<std::string>& decode_hwaccel,
                                                       std::optional<bool> has_audio = std::nullopt,
                                                       const VideoSource& source = {});

// The standard path's finished graph for one file: _build_graph joined to one output to
// `outfile` with vcodec = ctx.encoder, acodec "aac", ctx.encoder_opts and the colour
// tags of _output_colour_tags; global
// arguments "-progress pipe:1 -nostats -loglevel error", then `extra_globals`; and "-y".
// The audio answer is ctx's audio probe when it is of in_path (ProbeFailed when it
// failed), else a probe run now.
ffmpeg::OutputStream _standard_output(const std::string& in_path, const nlohmann::ordered_json& transpose,
                                      bool rotate180, const nlohmann::ordered_json& fps,
                                      const nlohmann::ordered_json& scale_x, const nlohmann::ordered_json& scale_y,
                                      long long out_w, long long out_h, long long audio_samplerate,
                                      const EncodingContext& ctx, const std::string& outfile,
                                      const std::vector<std::string>& extra_globals);

// Runs one encode: launches the child through the toolchain's launcher (registered),
// hands it to `holder` (may be null), drains its errors on a "stderr-drain" thread,
// reads its progress on this thread and waits for its exit. 0 on exit status 0, else -1.
// Launch errors reach the caller; a failure after the launch ends the child first.
// A stop asked through `stop` (before or during the run) ends the child gracefully
// (terminate, 1.5 s, kill) and the run gives -1.
int _execute_encoding(const ffmpeg::OutputStream& stream_spec, ProcessHolder* process_holder,
                      const FrameCallback& on_frame, const PctCallback& on_pct, std::optional<double> duration,
                      StopToken stop = {});

// _standard_output + _execute_encoding with ctx.vdur as the duration.
int _run_standard_encode(const std::string& in_path, const nlohmann::ordered_json& transpose, bool rotate180,
                         const nlohmann::ordered_json& fps, const nlohmann::ordered_json& scale_x,
                         const nlohmann::ordered_json& scale_y, long long out_w, long long out_h,
                         long long audio_samplerate, const EncodingContext& ctx, const std::string& outfile,
                         const std::vector<std::string>& extra_globals, ProcessHolder* holder,
                         const FrameCallback& on_frame, const PctCallback& on_pct);

// The standard run of one task: its graph values, ctx, and the extra global arguments
// of _extra_global_args; ctx.vdur as the duration.
int _run_standard_encode(const TaskParameters& params, const EncodingContext& ctx, const std::string& outfile,
                         ProcessHolder* holder, const FrameCallback& on_frame, const PctCallback& on_pct,
                         StopToken stop = {});

// The global arguments that make ffmpeg write its progress blocks on standard output and
// nothing else on the console: "-progress pipe:1 -nostats -loglevel error".
const std::vector<std::string>& _progress_global_args();

// The global arguments a task adds after the progress ones: the decoder's extra
// arguments when hardware is wished, then the task's own global arguments split at
// white space.
std::vector<std::string> _extra_global_args(bool hwaccel, const EncodingContext& ctx, const std::string& global_args);

}  // namespace ffmpegUtils
}  // namespace qvr
