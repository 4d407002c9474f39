#include "engine/ffmpeg_engine.h"

#include "engine/engine_log.h"
#include "engine/partial_output.h"
#include "engine/task_parameters.h"
#include "gpu/filter_utils.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/probe_streams.h"
#include "toolchain/process.h"
#include "toolchain/process_registry.h"
#include "platform/utils.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>

#include <cmath>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace qvr::ffmpegUtils {

using json = nlohmann::ordered_json;
using pyformat::py_float;
using pyformat::py_int;
using pyformat::split_whitespace;

// ---- encoding context -----------------------------------------------------------

nlohmann::ordered_json EncodingContext::to_json() const {
    json j = json::object();
    j["vinfo"] = vinfo;
    j["vdur"] = vdur ? json(*vdur) : json(nullptr);
    j["vfps"] = vfps ? json(*vfps) : json(nullptr);
    j["encoder"] = encoder;
    j["encoder_opts"] = encoder_opts;
    j["decode_hw"] = decode_hw ? json(*decode_hw) : json(nullptr);
    j["decode_globals"] = json(decode_globals);
    return j;
}

// ---- encoder and decoder choice ---------------------------------------------------------

namespace {

using pyformat::lower;

// "n/d" divided, or one number; nullopt on any failure (zero denominator included).
std::optional<double> parse_rate(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto slash = text.find('/');
    if (slash != std::string::npos) {
        if (text.find('/', slash + 1) != std::string::npos) return std::nullopt;
        double num = 0, den = 0;
        if (!pyformat::parse_float_text(text.substr(0, slash), num)) return std::nullopt;
        if (!pyformat::parse_float_text(text.substr(slash + 1), den)) return std::nullopt;
        if (den == 0.0) return std::nullopt;
        return num / den;
    }
    double v = 0;
    if (!pyformat::parse_float_text(text, v)) return std::nullopt;
    return v;
}

std::string text_value(const json& v) { return v.is_string() ? v.get<std::string>() : pyformat::str(v); }

}  // namespace

std::pair<std::string, json> _choose_encoder(const std::string& requested_codec, bool want_hw,
                                             const std::string& override_name, double default_crf,
                                             const std::string& default_preset, const std::string& default_pix_fmt,
                                             const std::string& default_vtag) {
    const std::string requested = lower(pyformat::strip(requested_codec.empty() ? std::string("libx264") : requested_codec));
    const std::string ov = pyformat::strip(override_name);
    if (!ov.empty()) {
        return {ov, _quality_args_for_encoder(ov, true, default_crf, default_preset, default_pix_fmt, default_vtag)};
    }
    if (requested != "libx264" && requested != "libkvazaar" && requested != "libx265") {
        json opts = json::object();
        opts["crf"] = static_cast<long long>(std::nearbyint(default_crf));
        opts["preset"] = default_preset;
        opts["pix_fmt"] = default_pix_fmt;
        return {requested, opts};
    }
    if (want_hw) {
        const std::string family = requested == "libx264" ? "h264" : "hevc";
        std::optional<std::string> hw = _detect_working_hw_encoder(family, _list_ffmpeg_encoders());
        if (hw) {
            return {*hw, _quality_args_for_encoder(*hw, true, default_crf, "slow", default_pix_fmt, default_vtag)};
        }
        engine_log("[hw-encode] no hardware encoder found for " + requested + ", falling back to software");
    }
    return {requested,
            _quality_args_for_encoder(requested, true, default_crf, default_preset, default_pix_fmt, default_vtag)};
}

std::pair<std::optional<std::string>, std::vector<std::string>> _select_decode_hwaccel() {
    const std::vector<std::string> listed = _list_ffmpeg_hwaccels();
    for (const auto& entry : HWACCEL_PRIORITY) {
        if (std::find(listed.begin(), listed.end(), entry.method) != listed.end() && _hwaccel_opens(entry.method))
            return {entry.method, entry.extra_args};
    }
    return {std::nullopt, {}};
}

std::optional<EncodingContext> _prepare_encoding_context(const std::string& file_path, const std::string& video_codec,
                                                         bool want_hw, double crf, const std::string& preset,
                                                         const std::string& pix_fmt, const std::string& vtag,
                                                         const std::string& override_name,
                                                         const FileProbes* probes) {
    const FileProbes started = probes && probes->path == file_path ? *probes : _start_file_probes(file_path);
    const VideoInfoProbe& probed = started.video.get();
    for (const auto& line : probed.log_lines) ffmpeg_process_manager::_log(line);
    const std::optional<json>& vinfo = probed.vinfo;
    if (!vinfo || !vinfo->is_object() || vinfo->empty()) return std::nullopt;

    EncodingContext ctx;
    ctx.vinfo = *vinfo;
    ctx.vdur = probed.vdur;
    ctx.audio_probe_path = file_path;
    ctx.audio_probe = started.audio;
    ctx.after_attached_picture = probed.after_attached_picture;
    // zscale tone-maps an HDR picture; only then is the build's filter listing read.
    const SourceColours colours = _source_colours(ctx.vinfo);
    if (_is_hdr(colours)) ctx.zscale_listed = _ffmpeg_lists_filter("zscale");
    // A PQ picture's peak, where its stream states none, may be in its first frame.
    if (ctx.zscale_listed && colours.transfer == "smpte2084" &&
        !_stated_peak_nits(ctx.vinfo.value("side_data_list", json::array())))
        ctx.frame_side_data = _first_frame_side_data(file_path);
    std::string rate;
    if (vinfo->contains("r_frame_rate") && pyformat::truthy((*vinfo)["r_frame_rate"]))
        rate = text_value((*vinfo)["r_frame_rate"]);
    else if (vinfo->contains("avg_frame_rate") && pyformat::truthy((*vinfo)["avg_frame_rate"]))
        rate = text_value((*vinfo)["avg_frame_rate"]);
    ctx.vfps = parse_rate(rate);

    auto [encoder, opts] = _choose_encoder(video_codec, want_hw, override_name, crf, preset, pix_fmt, vtag);
    ctx.encoder = encoder;
    ctx.encoder_opts = opts;
    const std::string notice = _colour_notice(_video_source(ctx));
    if (!notice.empty()) engine_log(notice);
    if (want_hw) {
        auto [hw, globals] = _select_decode_hwaccel();
        ctx.decode_hw = hw;
        ctx.decode_globals = globals;
    }
    return ctx;
}

namespace {

// The lines of a console text, without their line breaks.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// The answer of `job`, run on a thread of its own; when the process may make no more
// threads now, run where the answer is taken (as the look-up's fallback does).
template <class Job>
auto on_own_thread(Job job) {
    try {
        return std::async(std::launch::async, job).share();
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(job)).share();
    }
}

// Both probes of `path`, prepared here (ffprobe looked up, commands made) and run on
// helper threads, which print nothing. What the preparation prints goes to the console
// at once, or, with `keep_lines`, comes first among the stream probe's lines, printed
// when its answer is taken. nullopt when the preparation fails.
std::optional<FileProbes> start_prepared_probes(const std::string& path, bool keep_lines) {
    std::string kept;
    ProbeRun video_run, audio_run;
    try {
        std::optional<console::KeepThisThreadsLines> keep;
        if (keep_lines) keep.emplace(kept);
        _resolve_cmd("ffprobe");
        video_run = _prepare_probe(path);
        audio_run = _prepare_probe(path, "ffprobe", std::nullopt, {{"select_streams", "a"}});
    } catch (...) {
        return std::nullopt;
    }
    FileProbes p;
    p.path = path;
    video_run.stop = p.stop.get_token();
    audio_run.stop = p.stop.get_token();
    p.video = on_own_thread([path, run = std::move(video_run), kept = text_lines(kept)] {
        VideoInfoProbe r = _probe_video_info(path, run);
        r.log_lines.insert(r.log_lines.begin(), kept.begin(), kept.end());
        return r;
    });
    p.audio = on_own_thread([path, run = std::move(audio_run)] { return _probe_audio(path, run); });
    return p;
}

}  // namespace

FileProbes _start_file_probes(const std::string& path) {
    if (std::optional<FileProbes> started = start_prepared_probes(path, false)) return std::move(*started);
    // The look-up failed: the probes run where their answers are taken, one after the
    // other, and the stream probe reports the failure.
    FileProbes p;
    p.path = path;
    p.video = std::async(std::launch::deferred, [path] { return _probe_video_info(path); }).share();
    p.audio = std::async(std::launch::deferred, [path] { return _probe_audio(path); }).share();
    return p;
}

std::optional<FileProbes> _start_file_probes_ahead(const std::string& path) {
    // Nothing is printed now: the check's own look-up is not one of the file's lines.
    std::string unused;
    std::string dir;
    {
        console::KeepThisThreadsLines quiet(unused);
        dir = utils::get_ffmpeg_path();
    }
    const CommandCache cache = cmd_cache();
    if (!cache.ffprobe || cache.ffprobe->empty() || !cache.base_path || *cache.base_path != dir) return std::nullopt;
    return start_prepared_probes(path, true);
}

void drop_file_probes(std::optional<FileProbes>& probes) {
    if (!probes) return;
    probes->stop.request_stop();
    // The last owner of an asynchronous answer waits for its thread: an instant now.
    probes.reset();
}

// ---- standard-path graph and run ----------------------------------------------------------

namespace {

// Without a known duration the silent source is not cut to a length of its own; the
// output then stops with its video ("-shortest").
bool silent_track_is_open_ended(std::optional<double> video_duration) {
    return !(video_duration && *video_duration > 0);
}

// The audio end of _build_graph is an input's own stream only for the silent source
// (a file's sound always passes the resampler).
bool is_silent_source(const ffmpeg::Stream& audio_end) { return !audio_end.selector().empty(); }

}  // namespace

std::pair<ffmpeg::Stream, ffmpeg::Stream> _build_graph(const std::string& in_path, const json& transpose,
                                                       bool rotate180, const json& fps, const json& scale_x,
                                                       const json& scale_y, long long out_w, long long out_h,
                                                       long long audio_samplerate,
                                                       std::optional<double> video_duration,
                                                       const std::optional<std::string>& decode_hwaccel,
                                                       std::optional<bool> has_audio, const VideoSource& source) {
    ffmpeg::Kwargs in_opts;
    if (decode_hwaccel && !decode_hwaccel->empty()) in_opts["hwaccel"] = *decode_hwaccel;
    // A name that would read as an option or a protocol reaches ffmpeg as the same file.
    ffmpeg::Stream in = ffmpeg::input(_media_path_arg(in_path), in_opts);

    ffmpeg::Stream v = source.skip_attached_pictures ? in.select("V") : in.video();
    for (const auto& step : _source_steps(source)) v = v.filter(step.name, step.args, step.kwargs);
    if (!transpose.is_null()) v = v.filter("transpose", {py_int(transpose)});
    if (pyformat::truthy(scale_x) && pyformat::truthy(scale_y)) {
        ffmpeg::Kwargs exact = _scale_colour_kwargs(source, false);
        exact["flags"] = "lanczos";
        v = v.filter("scale", {py_int(scale_x), py_int(scale_y)}, std::move(exact));
        for (const auto& step : _tone_map_steps(source, false)) v = v.filter(step.name, step.args, step.kwargs);
    } else {
        for (const auto& step : _letterbox_steps(out_w, out_h, source))
            v = v.filter(step.name, step.args, step.kwargs);
    }
    if (rotate180) {
        v = v.filter("vflip");
        v = v.filter("hflip");
    }
    if (!fps.is_null()) v = v.filter("fps", {}, {{"fps", py_float(fps)}});
    // Whatever the scaling wrote to make up for its rounding, the display's pixels are square.
    v = v.filter("setsar", {1});

    ffmpeg::Stream a;
    if (has_audio ? *has_audio : _has_audio(in_path)) {
        a = in.audio().filter("aresample", {audio_samplerate});
    } else {
        // Silence as long as the video; without a known duration the source runs on and
        // the output ends with the video (silent_track_is_open_ended).
        ffmpeg::Kwargs silent_opts = {{"f", "lavfi"}};
        if (!silent_track_is_open_ended(video_duration)) silent_opts["t"] = *video_duration;
        ffmpeg::Stream silent =
            ffmpeg::input("anullsrc=r=" + std::to_string(audio_samplerate) + ":cl=stereo", silent_opts);
        a = silent.audio();
    }
    return {v, a};
}

ffmpeg::OutputStream _standard_output(const std::string& in_path, const json& transpose, bool rotate180,
                                      const json& fps, const json& scale_x, const json& scale_y, long long out_w,
                                      long long out_h, long long audio_samplerate, const EncodingContext& ctx,
                                      const std::string& outfile, const std::vector<std::string>& extra_globals) {
    std::optional<bool> has_audio;
    // The audio probe started with the stream probe answers for this very file only.
    if (ctx.audio_probe.valid() && ctx.audio_probe_path == in_path) has_audio = _audio_answer(ctx.audio_probe.get());
    const VideoSource source = _video_source(ctx);
    auto [v, a] = _build_graph(in_path, transpose, rotate180, fps, scale_x, scale_y, out_w, out_h, audio_samplerate,
                               ctx.vdur, ctx.decode_hw, has_audio, source);
    ffmpeg::Kwargs opts = ffmpeg::kwargs_from_json(ctx.encoder_opts);
    for (const auto& [name, value] : _output_colour_tags(source)) opts[name] = value;
    opts["vcodec"] = ctx.encoder;
    opts["acodec"] = "aac";
    // An open-ended silent source stops with the shortest stream: the video.
    if (is_silent_source(a) && silent_track_is_open_ended(ctx.vdur)) opts["shortest"] = ffmpeg::Value();
    // The extra global arguments go before the first input, where ffmpeg takes them.
    return ffmpeg::output({v, a}, _media_path_arg(outfile), opts)
        .leading_args(extra_globals)
        .global_args(_progress_global_args())
        .overwrite_output();
}

int _execute_encoding(const ffmpeg::OutputStream& stream_spec, ProcessHolder* process_holder,
                      const FrameCallback& on_frame, const PctCallback& on_pct, std::optional<double> duration,
                      StopToken stop) {
    std::shared_ptr<Process> proc = _patched_run_async(stream_spec, "ffmpeg", false, true, true);
    NamedThreadPtr drain;
    try {
        if (process_holder) process_holder->set_process(proc);
        // A stop ends the child; its streams then end and the reading below with them.
        StopCallback on_stop(stop, [proc] { proc->stop_gracefully(1.5); });
        drain = _drain_stderr_async(proc);
        _read_progress_lines(proc, duration, on_frame, on_pct, {drain}, stop);
        const int rc = proc->wait();
        proc->close_stdout();
        // The drain thread may still read a pipe a grandchild keeps open; leave its end alone then.
        if (!drain->is_alive()) proc->close_stderr();
        if (stop.stop_requested()) return -1;
        return _normalize_return_code(rc);
    } catch (...) {
        // Never leave a child running behind a failed run.
        proc->stop_gracefully(1.5);
        throw;
    }
}

int _run_standard_encode(const std::string& in_path, const json& transpose, bool rotate180, const json& fps,
                         const json& scale_x, const json& scale_y, long long out_w, long long out_h,
                         long long audio_samplerate, const EncodingContext& ctx, const std::string& outfile,
                         const std::vector<std::string>& extra_globals, ProcessHolder* holder,
                         const FrameCallback& on_frame, const PctCallback& on_pct) {
    ffmpeg::OutputStream spec = _standard_output(in_path, transpose, rotate180, fps, scale_x, scale_y, out_w, out_h,
                                                 audio_samplerate, ctx, outfile, extra_globals);
    return _execute_encoding(spec, holder, on_frame, on_pct, ctx.vdur);
}

const std::vector<std::string>& _progress_global_args() {
    static const std::vector<std::string> args = {"-progress", "pipe:1", "-nostats", "-loglevel", "error"};
    return args;
}

std::vector<std::string> _extra_global_args(bool hwaccel, const EncodingContext& ctx, const std::string& global_args) {
    std::vector<std::string> extra;
    if (hwaccel && !ctx.decode_globals.empty())
        extra.insert(extra.end(), ctx.decode_globals.begin(), ctx.decode_globals.end());
    for (auto& word : split_whitespace(global_args)) extra.push_back(std::move(word));
    return extra;
}

int _run_standard_encode(const TaskParameters& params, const EncodingContext& ctx, const std::string& outfile,
                         ProcessHolder* holder, const FrameCallback& on_frame, const PctCallback& on_pct,
                         StopToken stop) {
    ffmpeg::OutputStream spec =
        _standard_output(params.file_path, params.transpose, params.rotate180, params.fps, params.scale_x,
                         params.scale_y, params.output_w, params.output_h, params.audio_samplerate, ctx, outfile,
                         _extra_global_args(params.hwaccel, ctx, params.global_args));
    return _execute_encoding(spec, holder, on_frame, on_pct, ctx.vdur, std::move(stop));
}

// ---- rotation ---------------------------------------------------------------------

RotationDecision _determine_rotation(int input_w, int input_h, int output_w, int output_h,
                                     bool disable_rotation, bool flip_180) {
    if (disable_rotation) return {std::nullopt, false};
    const bool portrait_in = input_h > input_w;
    const bool landscape_out = output_w > output_h;
    if (portrait_in && landscape_out) return {flip_180 ? 1 : 2, false};
    return {std::nullopt, flip_180};
}

// ---- progress stream ----------------------------------------------------------------

namespace {

bool read_int_value(const std::string& line, long long& out) {
    auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    return pyformat::parse_int_text(line.substr(eq + 1), out);
}

}  // namespace

void _read_progress_stream(const std::function<std::optional<std::string>()>& next_line,
                           std::optional<double> duration_s, const FrameCallback& on_frame,
                           const PctCallback& on_pct, StopToken stop) {
    std::optional<long long> total_us;
    // A duration beyond the range of the counter gives no percentages.
    if (duration_s && *duration_s > 0 && *duration_s < 9.2e12)
        total_us = static_cast<long long>(*duration_s * 1000000.0 + 0.5);
    try {
        while (!stop.stop_requested()) {
            std::optional<std::string> raw = next_line();
            if (!raw) break;
            std::string line = pyformat::strip(pyformat::decode_utf8(*raw));
            if (line.empty()) continue;
            if (line.rfind("frame=", 0) == 0) {
                long long v = 0;
                if (read_int_value(line, v) && on_frame) {
                    try {
                        on_frame(static_cast<int>(v));
                    } catch (...) {
                    }
                }
            } else if (line.rfind("out_time_ms=", 0) == 0) {
                if (!total_us) continue;
                long long c = 0;
                if (!read_int_value(line, c)) continue;
                double denom = static_cast<double>(std::max<long long>(1, *total_us));
                double pct = std::nearbyint(static_cast<double>(c) * 100.0 / denom);
                pct = std::min(99.0, std::max(0.0, pct));
                if (on_pct) {
                    try {
                        on_pct(static_cast<int>(pct));
                    } catch (...) {
                    }
                }
            } else if (line == "progress=end") {
                break;
            }
        }
    } catch (...) {
        // A closed or broken pipe ends the reading.
    }
}

void _read_progress_lines(const std::shared_ptr<Process>& proc, std::optional<double> duration_s,
                          const FrameCallback& on_frame, const PctCallback& on_pct,
                          const std::vector<NamedThreadPtr>& stderr_threads, StopToken stop) {
    try {
        if (proc) {
            _read_progress_stream([&]() { return proc->read_stdout_line(); }, duration_s, on_frame, on_pct, stop);
            // Anything after the end marker is read and dropped up to the end of the stream:
            // a child blocked on a full pipe would never close its error stream either.
            char sink[4096];
            while (proc->read_stdout(sink, sizeof sink) > 0) {
            }
        }
    } catch (...) {
    }
    if (!stderr_threads.empty()) _safe_join_threads(stderr_threads, 5.0);
}

NamedThreadPtr _drain_stderr_async(const std::shared_ptr<Process>& proc) {
    std::shared_ptr<Process> p = proc;
    // A write failure ffmpeg reports goes to the watch of the encode that started this reader.
    std::shared_ptr<WriteErrorWatch::State> watch = WriteErrorWatch::current();
    return NamedThread::start_new("stderr-drain", [p, watch]() {
        if (!p) return;
        try {
            while (true) {
                std::optional<std::string> raw = p->read_stderr_line();
                if (!raw) break;
                std::string line = pyformat::decode_utf8(*raw);
                auto end = line.find_last_not_of(" \t\r\n\v\f");
                line = end == std::string::npos ? std::string() : line.substr(0, end + 1);
                if (line.empty()) continue;
                engine_log("[ffmpeg-stderr] " + line);
                if (watch && partialOutput::is_write_error_line(line)) watch->take(line);
            }
        } catch (...) {
        }
    });
}

// ---- target frame rate --------------------------------------------------------------

void _calculate_and_emit_fps(const json& vinfo, const json& fps,
                             const std::function<void(double)>& target_fps_signal) {
    if (!fps.is_null()) {
        double v = py_float(fps);
        _safe_emit([&] {
            if (target_fps_signal) target_fps_signal(v);
        });
        return;
    }
    try {
        std::string text = "0/0";
        if (vinfo.is_object() && vinfo.contains("avg_frame_rate")) text = pyformat::str(vinfo["avg_frame_rate"]);
        auto slash = text.find('/');
        if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return;
        double num = 0, den = 0;
        if (!pyformat::parse_float_text(text.substr(0, slash), num)) return;
        if (!pyformat::parse_float_text(text.substr(slash + 1), den)) return;
        double guess = den > 0 ? num / den : 0.0;
        if (guess > 0.0) {
            _safe_emit([&] {
                if (target_fps_signal) target_fps_signal(guess);
            });
        }
    } catch (...) {
    }
}

// ---- filter availability and naming -------------------------------------------------

// The GPU filter library is always linked into this build.
const bool FILTERS_AVAILABLE = true;

std::pair<bool, std::string> _check_filter_availability(const json& filters_config) {
    if (!pyformat::truthy(filters_config)) return {false, "No filter configuration provided"};
    bool enabled = filters_config.is_object() && filters_config.contains("enabled") &&
                   pyformat::truthy(filters_config["enabled"]);
    if (!enabled) return {false, "Filters disabled in configuration"};
    if (!FILTERS_AVAILABLE) return {false, "Filter system not available (import failed)"};
    if (!filterUtils::is_opengl_available()) return {false, "OpenGL not available on this system"};
    return {true, "Filters enabled and available"};
}

void _log_filter_status(const json& filters_config, const std::string& context) {
    auto [use, status] = _check_filter_availability(filters_config);
    const std::string prefix = context.empty() ? std::string("[filters]") : "[filters][" + context + "]";
    if (!use) {
        engine_log(prefix + " Filter processing: " + status);
        return;
    }
    engine_log(prefix + " Filter processing enabled");
    auto sub = [&](const char* key) -> json {
        if (filters_config.is_object() && filters_config.contains(key) && filters_config[key].is_object())
            return filters_config[key];
        return json::object();
    };
    json grad = sub("gradient_bg");
    if (grad.contains("enabled") && pyformat::truthy(grad["enabled"]))
        engine_log(prefix + " - Gradient background: enabled");
    json zoom = sub("zoom");
    if (zoom.contains("enabled") && pyformat::truthy(zoom["enabled"])) {
        json level = zoom.contains("zoom_level") ? zoom["zoom_level"] : json(0.925);
        engine_log(prefix + " - Zoom filter: enabled (level: " + pyformat::str(level) + ")");
    }
}

std::string _format_output_filename(const std::string& base_stem, const std::string& model, int out_w,
                                    int out_h, const std::string& codec) {
    return base_stem + "_QVR_encoded.mp4";
}

}  // namespace qvr::ffmpegUtils
