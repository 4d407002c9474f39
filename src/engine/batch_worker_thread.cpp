#include "engine/batch_worker_thread.h"

#include "engine/engine_log.h"
#include "engine/ffmpeg_engine.h"
#include "engine/gpu_encode.h"
#include "engine/task_parameters.h"
#include "gpu/filter_utils.h"
#include "platform/pyformat.h"
#include "presets/advanced_settings.h"
#include "toolchain/process.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace qvr {

using json = nlohmann::ordered_json;
using namespace ffmpegUtils;

namespace {

std::vector<json> tasks_from(const json& tasks) {
    std::vector<json> out;
    if (tasks.is_array())
        for (const auto& t : tasks) out.push_back(t);
    return out;
}

std::string error_text(std::exception_ptr ep, std::string* trace) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        if (trace) *trace = exception_trace_text(e);
        return e.what();
    } catch (...) {
        if (trace) *trace = "Traceback: unknown exception";
        return "unknown error";
    }
}

// The same file, however it is spelled.
std::string output_key(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    auto canon = std::filesystem::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal().string() : canon.string();
}

}  // namespace

BatchWorkerThread::BatchWorkerThread(const json& tasks, QObject* parent)
    : QThread(parent), tasks_(tasks_from(tasks)) {
    ignore_sigpipe();
}

BatchWorkerThread::BatchWorkerThread(const std::vector<json>& tasks, QObject* parent)
    : QThread(parent), tasks_(tasks) {
    ignore_sigpipe();
}

BatchWorkerThread::~BatchWorkerThread() {
    // Never leave a running thread behind a destroyed object.
    if (isRunning()) {
        stop();
        wait();
    }
}

std::shared_ptr<Process> BatchWorkerThread::current_process() const {
    std::lock_guard<std::mutex> lk(proc_mutex_);
    return proc_;
}

void BatchWorkerThread::set_process(std::shared_ptr<Process> proc) {
    {
        std::lock_guard<std::mutex> lk(proc_mutex_);
        proc_ = proc;
    }
    // A stop that came before or while the child was started ends it now.
    if (proc && stop_.load()) _terminate_proc();
}

void BatchWorkerThread::stop() {
    stop_.store(true);
    _terminate_proc();
}

void BatchWorkerThread::_terminate_proc(double kill_after) {
    try {
        std::shared_ptr<Process> p = current_process();
        if (!p) return;
        try {
            if (!p->poll().has_value()) {
                p->terminate();
                try {
                    p->wait(kill_after);
                } catch (...) {
                }
            }
        } catch (...) {
        }
        try {
            if (!p->poll().has_value()) p->kill();
        } catch (...) {
        }
    } catch (...) {
    }
}

void BatchWorkerThread::_emit_combined_progress(int completed, int total) {
    try {
        if (total == 0) return;
        double combined = std::nearbyint(completed * 100.0 / total);
        combined = std::min(100.0, std::max(0.0, combined));
        emit progress_updated(static_cast<int>(combined));
    } catch (...) {
    }
}

void BatchWorkerThread::_on_pct(int p, int idx, int total) {
    try {
        if (stop_.load()) {
            _terminate_proc();
            return;
        }
        if (total == 0) return;
        double combined = std::nearbyint((idx * 100.0 + p) / total);
        combined = std::min(99.0, std::max(0.0, combined));
        const int value = static_cast<int>(combined);
        _safe_emit([&] { emit progress_updated(value); });
    } catch (...) {
    }
}

void BatchWorkerThread::run() {
    try {
        run_batch();
    } catch (...) {
        std::string trace;
        std::string msg = error_text(std::current_exception(), &trace);
        engine_log("[hw] batch worker exception: " + msg);
        engine_log(trace);
    }
}

void BatchWorkerThread::run_batch() {
    if (tasks_.empty()) return;
    const int total = static_cast<int>(tasks_.size());
    written_outputs_.clear();

    for (int idx = 0; idx < total; ++idx) {
        if (stop_.load()) break;
        const json& task = tasks_[static_cast<std::size_t>(idx)];

        // Preparation: parameters, names, filter status, announcement. A failure here
        // fails this file only.
        TaskParameters params;
        std::string base;
        std::string outfile;
        bool announced = false;
        try {
            params = TaskParameters::from_dict(task);
            base = path_basename(params.file_path);
            const std::string name = path_stem(base);
            _log_filter_status(params.filters ? *params.filters : json(nullptr), base);
            if (!params.expected_output.empty()) {
                outfile = params.expected_output;
            } else {
                outfile = path_join(params.output_folder,
                                    _format_output_filename(name, params.model, static_cast<int>(params.output_w),
                                                            static_cast<int>(params.output_h), params.video_codec));
            }
            announced = true;
            emit file_started(QString::fromStdString(params.file_path), idx, total);
        } catch (...) {
            std::string trace;
            std::string msg = error_text(std::current_exception(), &trace);
            std::string in_path;
            if (task.is_object() && task.contains("file_path") && task["file_path"].is_string())
                in_path = task["file_path"].get<std::string>();
            if (base.empty()) base = path_basename(in_path);
            engine_log("[hw][" + base + "] batch exception: " + msg);
            engine_log(trace);
            if (!announced) emit file_started(QString::fromStdString(in_path), idx, total);
            emit file_result(QString::fromStdString(in_path), -1);
            _emit_combined_progress(idx + 1, total);
            if (stop_.load()) break;
            continue;
        }

        const QString qpath = QString::fromStdString(params.file_path);
        bool leave = false;
        try {
            // Never overwrite what an earlier task of this batch wrote.
            const std::string key = output_key(outfile);
            auto earlier = written_outputs_.find(key);
            if (earlier != written_outputs_.end()) {
                throw std::runtime_error("Output " + outfile + " was already written for " + earlier->second +
                                         " in this batch; not overwriting it with the encode of " +
                                         params.file_path);
            }

            const double crf = params.use_crf ? params.crf_value
                                              : AdvancedSettings::DEFAULTS().at("crf_value").get<double>();
            std::optional<EncodingContext> ctx =
                _prepare_encoding_context(params.file_path, params.video_codec, params.hwaccel, crf, params.preset,
                                          params.pix_fmt, params.vtag, params.encoder_override);
            if (!ctx) {
                emit file_result(qpath, -1);
                _emit_combined_progress(idx + 1, total);
                continue;
            }

            _calculate_and_emit_fps(ctx->vinfo, params.fps, [this](double v) { emit target_fps_selected(v); });
            const QString enc = QString::fromStdString(ctx->encoder);
            _safe_emit([&] { emit encoder_selected(enc); });

            if (ctx->vdur && *ctx->vdur != 0.0 && pyformat::truthy(params.fps)) {
                double est = std::nearbyint(*ctx->vdur * py_float(params.fps));
                if (est < 1) est = 1;
                const int frames = static_cast<int>(est);
                _safe_emit([&] { emit frame_plan(frames); });
            }

            const json filters = params.filters ? *params.filters : json(nullptr);
            const bool filters_asked = pyformat::truthy(filters) && filters.is_object() &&
                                       filters.contains("enabled") && pyformat::truthy(filters["enabled"]);
            const bool use_filters = filters_asked && FILTERS_AVAILABLE && filterUtils::is_opengl_available();

            FrameCallback on_frame = [this](int n) { _safe_emit([&] { emit frame_tick(n); }); };
            PctCallback on_pct = [this, idx, total](int p) { _on_pct(p, idx, total); };

            int result = -1;
            if (use_filters) {
                engine_log("[" + base + "] Using OpenGL filter processing");
                result = _encode_with_filters(params, *ctx, outfile, this, on_frame, on_pct);
            } else {
                if (filters_asked) {
                    if (!FILTERS_AVAILABLE)
                        engine_log("[" + base + "] Filters requested but system not available, using standard encoding");
                    else if (!filterUtils::is_opengl_available())
                        engine_log("[" + base +
                                   "] Filters requested but OpenGL 4.3+ not available, using standard encoding");
                }
                std::vector<std::string> extra;
                if (!ctx->decode_globals.empty() && params.hwaccel)
                    extra.insert(extra.end(), ctx->decode_globals.begin(), ctx->decode_globals.end());
                if (!params.global_args.empty()) {
                    auto words = split_whitespace(params.global_args);
                    extra.insert(extra.end(), words.begin(), words.end());
                }
                result = _run_standard_encode(params.file_path, params.transpose, params.rotate180, params.fps,
                                              params.scale_x, params.scale_y, params.output_w, params.output_h,
                                              params.audio_samplerate, *ctx, outfile, extra, this, on_frame, on_pct);
            }

            {
                std::lock_guard<std::mutex> lk(proc_mutex_);
                proc_.reset();
            }

            if (stop_.load()) {
                emit file_result(qpath, -1);
                leave = true;
            } else {
                if (result == 0) {
                    written_outputs_[key] = params.file_path;
                    _emit_combined_progress(idx + 1, total);
                } else {
                    engine_log("[hw][" + base + "] ffmpeg exited with non-zero code");
                }
                emit file_result(qpath, result == 0 ? 0 : -1);
            }
        } catch (...) {
            std::string trace;
            std::string msg = error_text(std::current_exception(), &trace);
            engine_log("[hw][" + base + "] batch exception: " + msg);
            engine_log(trace);
            emit file_result(qpath, -1);
            _emit_combined_progress(idx + 1, total);
        }
        if (leave) break;
        if (stop_.load()) break;
    }
}

}  // namespace qvr
