/*
 * Runs a batch on a Qt thread: the runner does the work, its observer calls are re-emitted as Qt
 * signals, and stop() reaches it from outside through a stop source and the current child process.
 */
#include "engine/batch_worker_thread.h"

#include "engine/ffmpeg_engine.h"
#include "toolchain/process.h"

namespace qvr {

using json = nlohmann::ordered_json;

namespace {

// Anything but an array gives an empty list, with which the run ends at once and emits nothing.
std::vector<json> tasks_from(const json& tasks) {
    std::vector<json> out;
    if (tasks.is_array())
        for (const auto& t : tasks) out.push_back(t);
    return out;
}

}  // namespace

// These calls come from the worker thread; with Qt's automatic connections, receivers living in
// another thread get them queued. fromStdString reads the text as UTF-8.
void BatchWorkerThread::Signals::file_started(const std::string& file_path, int index, int total) {
    emit w_.file_started(QString::fromStdString(file_path), index, total);
}
void BatchWorkerThread::Signals::file_result(const std::string& file_path, int code) {
    emit w_.file_result(QString::fromStdString(file_path), code);
}
void BatchWorkerThread::Signals::encoder_selected(const std::string& encoder) {
    emit w_.encoder_selected(QString::fromStdString(encoder));
}
void BatchWorkerThread::Signals::target_fps_selected(double fps) { emit w_.target_fps_selected(fps); }
void BatchWorkerThread::Signals::frame_plan(int frames) { emit w_.frame_plan(frames); }
void BatchWorkerThread::Signals::frame_tick(int frames) { emit w_.frame_tick(frames); }
void BatchWorkerThread::Signals::progress(int percent) { emit w_.progress_updated(percent); }

BatchWorkerThread::BatchWorkerThread(const json& tasks, QObject* parent)
    : BatchWorkerThread(tasks_from(tasks), parent) {}

// The token is taken from stop_source_ here, so that member must be declared before runner_.
BatchWorkerThread::BatchWorkerThread(const std::vector<json>& tasks, QObject* parent)
    : QThread(parent), runner_(tasks, signals_, stop_source_.get_token()) {}

BatchWorkerThread::~BatchWorkerThread() {
    // Never leave a running thread behind a destroyed object.
    if (isRunning()) {
        // Qt aborts the program when a QThread is destroyed while running, hence the wait after
        // the stop.
        stop();
        wait();
    }
}

void BatchWorkerThread::set_process(std::shared_ptr<Process> proc) { runner_.set_process(std::move(proc)); }

void BatchWorkerThread::stop() {
    try {
        // The running encode's stop callback ends its child; a child still to start is
        // ended as soon as it is started.
        stop_source_.request_stop();
        _terminate_proc();
    } catch (...) {
    }
}

void BatchWorkerThread::_terminate_proc(double kill_after) {
    try {
        // The local shared pointer keeps the child alive here even if the runner drops its own.
        if (std::shared_ptr<Process> p = current_process()) p->stop_gracefully(kill_after);
    } catch (...) {
    }
}

void BatchWorkerThread::_emit_combined_progress(int completed, int total) {
    runner_.emit_combined_progress(completed, total);
}

void BatchWorkerThread::_on_pct(int p, int idx, int total) { runner_.on_pct(p, idx, total); }

// Qt calls this on the new thread, so the encodes block that thread and not the one that started
// it.
void BatchWorkerThread::run() { runner_.run(); }

}  // namespace qvr
