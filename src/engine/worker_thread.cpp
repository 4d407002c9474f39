#include "engine/worker_thread.h"

#include "engine/engine_log.h"
#include "engine/ffmpeg_engine.h"
#include "platform/pyformat.h"
#include "presets/advanced_settings.h"
#include "toolchain/process.h"

#include <cmath>
#include <stdexcept>

namespace qvr {

using json = nlohmann::ordered_json;
using namespace ffmpegUtils;

namespace {

std::optional<long long> optional_int(const json& v) {
    if (v.is_null()) return std::nullopt;
    return py_int(v);
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : pyformat::str(v); }

}  // namespace

WorkerThread::WorkerThread(const std::string& file_path_, const std::string& output_folder_path_,
                           const std::string& model, const json& transpose_, const json& rotate180_, const json& fps_,
                           const json& scale_x_, const json& scale_y_, const json& output_x_, const json& output_y_,
                           const json& video_codec_, const json& audio_samplerate_, QObject* parent)
    : QThread(parent) {
    ignore_sigpipe();
    file_path = file_path_;
    output_folder_path = output_folder_path_;
    file_name = path_basename(file_path);
    file_name_without_extension = path_stem(file_name);
    file_name_extension = file_name.substr(file_name_without_extension.size());
    file_name_output = _format_output_filename(file_name_without_extension, model, 0, 0, "");
    output_file_path = path_join(output_folder_path, file_name_output);
    transpose = transpose_;
    rotate180 = pyformat::truthy(rotate180_);
    fps = fps_;
    scale_x = optional_int(scale_x_);
    scale_y = optional_int(scale_y_);
    output_x = py_int(output_x_);
    output_y = py_int(output_y_);
    video_codec = text_of(video_codec_);
    audio_samplerate = py_int(audio_samplerate_);
}

WorkerThread::~WorkerThread() {
    if (isRunning()) {
        stop();
        wait();
    }
}

std::shared_ptr<Process> WorkerThread::process() const {
    std::lock_guard<std::mutex> lk(proc_mutex_);
    return process_;
}

void WorkerThread::set_process(std::shared_ptr<Process> proc) {
    {
        std::lock_guard<std::mutex> lk(proc_mutex_);
        process_ = proc;
    }
    if (proc && stop_in_run_.load()) end_child(proc);
}

void WorkerThread::end_child(const std::shared_ptr<Process>& p) {
    try {
        if (!p || p->poll().has_value()) return;
        p->terminate();
        try {
            p->wait(1.5);
        } catch (...) {
        }
        try {
            if (!p->poll().has_value()) p->kill();
        } catch (...) {
        }
    } catch (...) {
    }
}

void WorkerThread::stop() {
    try {
        // Only a stop during run() carries over to a child that is still to start.
        if (running_.load()) stop_in_run_.store(true);
        end_child(process());
    } catch (...) {
    }
}

void WorkerThread::run() {
    stop_in_run_.store(false);
    running_.store(true);
    QThread::msleep(200);
    int result = -1;
    try {
        result = encode();
    } catch (...) {
        std::string msg = "unknown error", trace = "Traceback: unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            msg = e.what();
            trace = exception_trace_text(e);
        } catch (...) {
        }
        engine_log("[hw][" + file_name + "] worker exception: " + msg);
        engine_log(trace);
        result = -1;
    }
    running_.store(false);
    emit result_ready(result);
}

// Returns the result code; a file without a video stream gives -1 with no other signal.
int WorkerThread::encode() {
    const json& d = AdvancedSettings::DEFAULTS();
    std::optional<EncodingContext> ctx =
        _prepare_encoding_context(file_path, video_codec, true, d.at("crf_value").get<double>(),
                                  d.at("preset").get<std::string>(), d.at("output_pix_fmt").get<std::string>(),
                                  "hvc1", "");
    if (!ctx) return -1;

    _calculate_and_emit_fps(ctx->vinfo, fps, [this](double v) { emit target_fps_selected(v); });
    const QString enc = QString::fromStdString(ctx->encoder);
    _safe_emit([&] { emit encoder_selected(enc); });
    if (ctx->vdur && *ctx->vdur != 0.0 && pyformat::truthy(fps)) {
        double est = std::nearbyint(*ctx->vdur * py_float(fps));
        if (est < 1) est = 1;
        const int frames = static_cast<int>(est);
        _safe_emit([&] { emit frame_plan(frames); });
    }

    json sx = scale_x ? json(*scale_x) : json(nullptr);
    json sy = scale_y ? json(*scale_y) : json(nullptr);
    int result = _run_standard_encode(
        file_path, transpose, rotate180, fps, sx, sy, output_x, output_y, audio_samplerate, *ctx, output_file_path,
        ctx->decode_globals, this, [this](int n) { _safe_emit([&] { emit frame_tick(n); }); },
        [this](int p) { _safe_emit([&] { emit progress_updated(p); }); });
    if (result == 0) {
        _safe_emit([&] { emit progress_updated(100); });
    } else {
        engine_log("[hw][" + file_name + "] ffmpeg exited with non-zero code");
    }
    return result;
}

}  // namespace qvr
