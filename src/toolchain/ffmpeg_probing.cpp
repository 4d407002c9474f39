// The FFmpeg launcher and the stream probe: ffprobe runs, the media path argument,
// rotation of a stream, and the video and audio probes with their log lines.
#include "toolchain/ffmpeg_utils.h"

#include <cctype>
#include <cmath>

#include "platform/bounded_json.h"
#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/utils.h"
#include "toolchain/ffmpeg_utils_shared.h"
#include "toolchain/probe_streams.h"
#include "toolchain/process_registry.h"

namespace qvr::ffmpegUtils {

using ffmpeg_process_manager::_log;
using nlohmann::ordered_json;
using namespace shared;

// ------------------------------------------------------------------ launch and probe

std::shared_ptr<Process> _patched_run_async(const ffmpeg::OutputStream& stream_spec, const std::string& cmd,
                                            bool pipe_stdin, bool pipe_stdout, bool pipe_stderr, bool quiet,
                                            bool overwrite_output, const std::optional<std::string>& cwd) {
    const unsigned long flags = utils::get_creationflags();
    // _resolve_cmd throws when the tool cannot be found, so in that case nothing is spawned or
    // registered.
    const std::string exe = _resolve_cmd(cmd);
    const std::vector<std::string> args = stream_spec.compile(exe, overwrite_output);
    // The command line is logged for information only; a failure to build or write that line must
    // not stop the launch.
    try {
        _log("[ffmpeg-cmd] " + join(args, " "));
    } catch (...) {
    }
    ProcessOptions opts = child_options(args, _get_ffmpeg_env(), flags);
    // child_options has set stdin to Null; a pipe replaces it only when the caller wants to feed
    // the child.
    opts.stdin_mode = pipe_stdin ? Stdio::Pipe : Stdio::Null;
    // quiet keeps output off the terminal by capturing it in a pipe, not by discarding it. A child
    // blocks once a pipe it writes to is full and nobody reads it.
    opts.stdout_mode = (pipe_stdout || quiet) ? Stdio::Pipe : Stdio::Inherit;
    opts.stderr_mode = (pipe_stderr || quiet) ? Stdio::Pipe : Stdio::Inherit;
    if (cwd) opts.cwd = *cwd;
    auto proc = Process::spawn(opts);
    // Registration follows a successful spawn, so a launch that throws leaves no entry behind.
    ProcessRegistry::register_(proc);
    return proc;
}

// Builds the run without starting it, which lets a caller keep it or adjust it before _run_probe
// executes it. The stop member, which _run_probe passes on, keeps its default here.
ProbeRun _prepare_probe(const std::string& filename, const std::string& cmd, std::optional<double> timeout,
                        const ffmpeg::Kwargs& kwargs) {
    const unsigned long flags = utils::get_creationflags();
    const std::string exe = _resolve_cmd(cmd);
    std::vector<std::string> args = {exe, "-show_format", "-show_streams", "-of", "json"};
    for (auto& a : ffmpeg::convert_kwargs_to_cmd_line_args(kwargs)) args.push_back(a);
    args.push_back(_media_path_arg(filename));
    ProbeRun run;
    run.options = child_options(args, _get_ffmpeg_env(), flags);
    run.options.stdout_mode = Stdio::Pipe;
    run.options.stderr_mode = Stdio::Pipe;
    run.timeout = timeout;
    return run;
}

// Failures leave as exceptions: a non-zero exit as FfmpegRunError with both outputs and the
// status, bad text as runtime_error, and whatever the parser throws. video_info_of and audio_of
// handle the first type apart from the rest.
ordered_json _run_probe(const ProbeRun& run) {
    RunResult res = run_capture(run.options, run.timeout, run.stop);
    if (res.returncode != 0) throw FfmpegRunError("ffprobe", res.out, res.err, res.returncode);
    if (!valid_utf8(res.out)) throw std::runtime_error("'utf-8' codec can't decode the output of ffprobe");
    return boundedJson::parse(res.out);
}

ordered_json _patched_probe(const std::string& filename, const std::string& cmd, std::optional<double> timeout,
                            const ffmpeg::Kwargs& kwargs) {
    return _run_probe(_prepare_probe(filename, cmd, timeout, kwargs));
}

// Makes sure ffprobe reads the argument as a local file, not as an option or a protocol. "-x.mp4"
// becomes "./-x.mp4" and "a:b.mp4" becomes "./a:b.mp4", while "dir/a:b.mp4" stays as it is because
// its slash (3) comes before its colon (5).
std::string _media_path_arg(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    if (host().system == "Windows" && path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
        path[1] == ':')
        return path;  // a drive letter
    const auto colon = path.find(':');
    // find gives npos, the largest size_t, when there is no slash, so a colon in a plain file name
    // also counts as protocol-like.
    const bool protocol_like = colon != std::string::npos && colon < path.find('/');
    return path.front() == '-' || protocol_like ? "./" + path : path;
}

// Returns 0, 90, 180 or 270. The side data is asked first and the "rotate" tag only when no side
// data entry gave a readable number; a stream with neither counts as upright.
int _stream_rotation(const ordered_json& stream) {
    auto degrees = [](const ordered_json& v) -> std::optional<double> {
        if (v.is_number()) return v.get<double>();
        double d = 0;
        if (v.is_string() && pyformat::parse_float_text(v.get<std::string>(), d)) return d;
        return std::nullopt;
    };
    std::optional<double> turn;
    if (stream.is_object()) {
        auto sd = stream.find("side_data_list");
        if (sd != stream.end() && sd->is_array()) {
            for (const auto& entry : *sd) {
                if (!entry.is_object() || !entry.contains("rotation")) continue;
                // An unreadable value leaves turn empty, so the search goes on to the next entry.
                if ((turn = degrees(entry["rotation"]))) break;
            }
        }
        auto tags = stream.find("tags");
        if (!turn && tags != stream.end() && tags->is_object() && tags->contains("rotate"))
            turn = degrees((*tags)["rotate"]);
    }
    // Converting NaN or infinity to an integer is undefined, so such values count as no rotation.
    if (!turn || !std::isfinite(*turn)) return 0;
    // Nearest quarter turn, folded into 0..359.
    const long long quarters = static_cast<long long>(std::nearbyint(*turn / 90.0));
    // The C++ remainder keeps the sign of the dividend, hence the added 4: -90 degrees gives -1
    // quarters, then -1 + 4 = 3, so 270. 450 degrees gives 5 quarters, remainder 1, so 90.
    return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

bool _rotation_swaps_sides(const ordered_json& stream) {
    const int r = _stream_rotation(stream);
    return r == 90 || r == 270;
}

// Only an exit code of 0 stays 0; 1, -9 and a missing code all become -1.
int _normalize_return_code(std::optional<int> rc) { return rc && *rc == 0 ? 0 : -1; }

namespace {

// The stream probe's reading of the document that `document()` gives.
template <class Document>
VideoInfoProbe video_info_of(const std::string& path, Document&& document) {
    // Each handler below returns this record, so a std::exception does not reach the caller. An
    // empty vinfo without log lines means that there is no picture stream; a failure leaves at
    // least one line.
    VideoInfoProbe r;
    // Shadows the imported _log: the lines are collected in the result, and nothing is written
    // until a caller such as _ffprobe_video_info replays them.
    auto _log = [&r](const std::string& line) { r.log_lines.push_back(line); };
    try {
        const ordered_json doc = document();
        // A document without "streams" is read as an empty list and so ends as "no video", not as
        // an error.
        const ordered_json streams = doc.is_object() && doc.contains("streams") ? doc["streams"] : ordered_json::array();
        if (!streams.is_array()) throw std::runtime_error("'streams' is not a list");
        for (const auto& s : streams)
            if (!s.is_object()) throw std::runtime_error("a stream entry is not a record");
        // A cover picture is not the file's video.
        const ordered_json* video = _first_picture_stream(streams);
        if (!video) return r;
        r.vinfo = *video;
        r.vdur = _picture_duration(doc, *video);
        r.after_attached_picture = _attached_picture_before(streams, video);
        return r;
    } catch (const FfmpegRunError& e) {
        const std::string name = file_name_of(path);
        _log("[ffprobe] Error probing video info for " + name);
        // The bytes may be in any encoding, so they are decoded with replacement; should that
        // still throw, the exception's own message is logged instead.
        try {
            if (!e.stderr_bytes.empty()) {
                _log("[ffprobe] stderr: " + decode_utf8(e.stderr_bytes, true));
            } else {
                _log(std::string("[ffprobe] Error details: ") + e.what());
            }
        } catch (...) {
            _log(std::string("[ffprobe] Error: ") + e.what());
        }
        return r;
    } catch (const std::exception& e) {
        _log("[ffprobe] Unexpected error probing " + file_name_of(path) + ": " + e.what());
        return r;
    }
}

// Why a run of ffprobe failed: how it ended, and its own last error line when it wrote one.
std::string run_failure_cause(const FfmpegRunError& e) {
    std::string cause = "ffprobe failed";
    // A negative code carries the signal number: -9 reads "killed by signal 9", while 1 reads
    // "exited with status 1".
    if (e.returncode && *e.returncode < 0) cause = "ffprobe was killed by signal " + std::to_string(-*e.returncode);
    else if (e.returncode) cause = "ffprobe exited with status " + std::to_string(*e.returncode);
    std::string reason;
    try {
        reason = _last_error_line(e.stderr_bytes);
    } catch (...) {
    }
    return reason.empty() ? cause : cause + ": " + reason;
}

// The audio probe's reading of the document that `document()` gives.
template <class Document>
AudioProbe audio_of(const std::string& filename, Document&& document) {
    // failure keeps "has no sound" apart from "could not tell": has_audio answers the question
    // only while failure is empty.
    AudioProbe r;
    auto _log = [&r](const std::string& line) { r.log_lines.push_back(line); };
    const std::string name = file_name_of(filename);
    auto failed = [&r, &name](const std::string& cause) {
        r.failure = "could not check the audio of " + name + ": " + cause;
    };
    try {
        const ordered_json doc = document();
        // ffprobe lists the streams it selected, none included: an answer without that
        // list says nothing about the file's sound.
        if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) {
            failed("ffprobe's answer holds no list of streams");
            return r;
        }
        r.has_audio = !doc["streams"].empty();
        return r;
    } catch (const FfmpegRunError& e) {
        _log("[ffprobe] Error checking audio for " + name);
        try {
            if (!e.stderr_bytes.empty()) _log("[ffprobe] stderr: " + decode_utf8(e.stderr_bytes, true));
        } catch (...) {
        }
        failed(run_failure_cause(e));
        return r;
    } catch (const std::exception& e) {
        _log("[ffprobe] Unexpected error checking audio for " + name + ": " + e.what());
        failed(e.what());
        return r;
    }
}

}  // namespace

VideoInfoProbe _probe_video_info(const std::string& path) {
    // The probe runs inside the lambda, so anything thrown by _resolve_cmd or by the run itself
    // meets the handlers in video_info_of.
    return video_info_of(path, [&] { return _patched_probe(path); });
}

VideoInfoProbe _probe_video_info(const std::string& path, const ProbeRun& run) {
    return video_info_of(path, [&] { return _run_probe(run); });
}

AudioProbe _probe_audio(const std::string& filename) {
    return audio_of(filename, [&] { return _patched_probe(filename, "ffprobe", std::nullopt, {{"select_streams", "a"}}); });
}

// The run must have been prepared with select_streams "a", as the overload above does. audio_of
// only tests whether the list is empty, so an unfiltered run would count a video stream as sound.
AudioProbe _probe_audio(const std::string& filename, const ProbeRun& run) {
    return audio_of(filename, [&] { return _run_probe(run); });
}

std::pair<std::optional<ordered_json>, std::optional<double>> _ffprobe_video_info(const std::string& path) {
    VideoInfoProbe r = _probe_video_info(path);
    for (const auto& line : r.log_lines) _log(line);
    return {std::move(r.vinfo), r.vdur};
}

// The log lines are written before the throw, so the details survive even when the caller swallows
// ProbeFailed.
bool _audio_answer(const AudioProbe& probe) {
    for (const auto& line : probe.log_lines) _log(line);
    if (probe.failure) throw ProbeFailed(*probe.failure);
    return probe.has_audio;
}

bool _has_audio(const std::string& filename) { return _audio_answer(_probe_audio(filename)); }

}  // namespace qvr::ffmpegUtils
