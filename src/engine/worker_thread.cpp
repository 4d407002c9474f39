/*
 * Turns one input file and its loosely typed settings into a single encode that reports through Qt
 * signals. The constructor converts the settings and fixes the output path; run() packs them into
 * a TaskParameters and hands that to the batch runner with an observer, a process holder and a
 * stop token. The observer emits the runner's calls as signals, while the holder keeps the current
 * child within reach of stop(). A stop can come from another thread, so the child and the stop
 * source each have their own mutex, and the two are not held together.
 */
#include "engine/worker_thread.h"

#include "engine/engine_log.h"
#include "engine/batch_runner.h"
#include "engine/ffmpeg_engine.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "presets/advanced_settings.h"
#include "toolchain/process.h"

#include <cmath>
#include <stdexcept>

namespace qvr {

using json = nlohmann::ordered_json;
using namespace ffmpegUtils;
using paths::path_basename;
using paths::path_join;
using paths::path_stem;
using pyformat::py_int;

namespace {

// Null stays "not set" instead of becoming 0, which would read as a real scale.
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
    // Writing to a pipe whose reader has exited would otherwise end the whole process by signal.
    ignore_sigpipe();
    file_path = file_path_;
    output_folder_path = output_folder_path_;
    file_name = path_basename(file_path);
    file_name_without_extension = path_stem(file_name);
    // What the stem leaves over, dot included: "clip.mp4" with stem "clip" gives ".mp4".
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

// Qt aborts when a QThread is destroyed while running, and run() uses members of this class, so
// the wait has to happen here. isRunning() covers start() only: whoever calls run() directly keeps
// the object until it returns.
WorkerThread::~WorkerThread() {
    if (isRunning()) {
        stop();
        wait();
    }
}

// The runner's calls as this worker's signals; its file result is result_ready.
class WorkerThread::Signals : public OperationObserver {
public:
    // Signals are emitted on the thread executing run(), so automatic connections to receivers
    // living in another thread are queued.
    explicit Signals(WorkerThread& w) : w_(w) {}
    void file_result(const std::string&, int code) override { emit w_.result_ready(code); }
    void encoder_selected(const std::string& encoder) override {
        emit w_.encoder_selected(QString::fromStdString(encoder));
    }
    void target_fps_selected(double fps) override { emit w_.target_fps_selected(fps); }
    void frame_plan(int frames) override { emit w_.frame_plan(frames); }
    void frame_tick(int frames) override { emit w_.frame_tick(frames); }
    void progress(int percent) override { emit w_.progress_updated(percent); }

private:
    WorkerThread& w_;
};

// The returned copy shares ownership: the child object stays valid for the caller even if
// set_process() replaces it meanwhile.
std::shared_ptr<Process> WorkerThread::process() const {
    std::lock_guard<std::mutex> lk(proc_mutex_);
    return process_;
}

// Stores the child first and looks for a stop second, while stop() does the reverse. Whichever way
// the two interleave, at least one of them sees the other's write and ends the child.
void WorkerThread::set_process(std::shared_ptr<Process> proc) {
    {
        std::lock_guard<std::mutex> lk(proc_mutex_);
        process_ = proc;
    }
    StopSource current;
    {
        std::lock_guard<std::mutex> lk(stop_mutex_);
        current = stop_source_;
    }
    if (proc && current.stop_requested()) proc->stop_gracefully(1.5);
}

void WorkerThread::stop() {
    try {
        // Only a stop during run() carries over to a child that is still to start.
        StopSource current;
        {
            std::lock_guard<std::mutex> lk(stop_mutex_);
            current = stop_source_;
        }
        if (running_.load()) current.request_stop();
        // Called outside both locks, since ending a child can take the full 1.5 s.
        if (auto p = process()) p->stop_gracefully(1.5);
    } catch (...) {
    }
}

TaskParameters WorkerThread::task_parameters() const {
    const json& d = AdvancedSettings::DEFAULTS();
    TaskParameters t;
    t.file_path = file_path;
    t.output_folder = output_folder_path;
    t.transpose = transpose;
    t.rotate180 = rotate180;
    t.fps = fps;
    t.scale_x = scale_x ? json(*scale_x) : json(nullptr);
    t.scale_y = scale_y ? json(*scale_y) : json(nullptr);
    t.output_w = output_x;
    t.output_h = output_y;
    t.video_codec = video_codec;
    t.audio_samplerate = audio_samplerate;
    t.use_crf = true;
    t.crf_value = d.at("crf_value").get<double>();
    t.preset = d.at("preset").get<std::string>();
    t.pix_fmt = d.at("output_pix_fmt").get<std::string>();
    t.hwaccel = true;
    t.vtag = "hvc1";
    return t;
}

void WorkerThread::run() {
    StopSource current;
    {
        std::lock_guard<std::mutex> lk(stop_mutex_);
        // Replaced before running_ turns true, so a stop() that finds it true marks this run's
        // source, not the one of the run before.
        stop_source_ = StopSource();
        current = stop_source_;
    }
    running_.store(true);
    QThread::msleep(200);
    const TaskParameters params = task_parameters();
    // result_ready comes last: the run is over for a caller that reacts to it.
    class LastCall : public Signals {
    public:
        LastCall(WorkerThread& w, std::atomic<bool>& running) : Signals(w), running_(running) {}
        void file_result(const std::string& path, int code) override {
            // Cleared before the signal, so a directly connected slot that calls stop() no longer
            // requests a stop of this run.
            running_.store(false);
            Signals::file_result(path, code);
        }
    private:
        std::atomic<bool>& running_;
    } last(*this, running_);
    batchRunner::run_single_file(params, output_file_path, last, this, current.get_token(), names_at_start);
}

}  // namespace qvr
