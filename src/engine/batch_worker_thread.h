#pragma once
// BatchWorkerThread: runs a BatchRunner (see batch_runner.h) on its own thread and turns
// the runner's observer calls into Qt signals. One worker serves one batch.
//
// Signal order per file: file_started; target_fps_selected (0/1); encoder_selected;
// frame_plan (0/1); frame_tick / progress_updated while encoding; progress_updated with
// the whole-batch figure after a success; file_result (0 or -1). The end of the batch is
// QThread::finished. stop() may be called from any thread.

#include "engine/batch_runner.h"
#include "engine/encode_types.h"
#include "platform/operation.h"

#include <QString>
#include <QThread>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvr {

class Process;

class BatchWorkerThread : public QThread, public ProcessHolder {
    Q_OBJECT
public:
    // `tasks`: the BatchTask records (an array; anything else gives an empty batch).
    explicit BatchWorkerThread(const nlohmann::ordered_json& tasks, QObject* parent = nullptr);
    explicit BatchWorkerThread(const std::vector<nlohmann::ordered_json>& tasks, QObject* parent = nullptr);
    ~BatchWorkerThread() override;

    // Asks the runner to stop and ends the running ffmpeg child (terminate, 1.5 s, kill).
    // Never throws. A child that is being started while (or after) this runs is ended
    // as soon as it is handed to the worker.
    void stop();

    // Ends the child in _proc: terminate, wait up to kill_after seconds, kill.
    void _terminate_proc(double kill_after = 1.5);
    // Emits the whole-batch percentage for `completed` finished files of `total`.
    void _emit_combined_progress(int completed, int total);
    // Per-file percentage (0..99) of task `idx` of `total`.
    void _on_pct(int p, int idx, int total);

    // ProcessHolder: the encode operations hand their (encoding) child here.
    void set_process(std::shared_ptr<Process> proc) override;

    const std::vector<nlohmann::ordered_json>& tasks() const { return runner_.tasks(); }
    bool stop_requested() const { return stop_source_.stop_requested(); }
    std::shared_ptr<Process> current_process() const { return runner_.current_process(); }

signals:
    void progress_updated(int percent);
    void file_started(const QString& file_path, int index, int total);
    void file_result(const QString& file_path, int code);
    void encoder_selected(const QString& encoder);
    void target_fps_selected(double fps);
    void frame_plan(int frames);
    void frame_tick(int frames);

public:
    // The thread body; public so that a caller may also run it on its own thread.
    void run() override;

private:
    // The runner's calls as this worker's signals, emitted on the runner's thread.
    class Signals : public OperationObserver {
    public:
        explicit Signals(BatchWorkerThread& w) : w_(w) {}
        void file_started(const std::string& file_path, int index, int total) override;
        void file_result(const std::string& file_path, int code) override;
        void encoder_selected(const std::string& encoder) override;
        void target_fps_selected(double fps) override;
        void frame_plan(int frames) override;
        void frame_tick(int frames) override;
        void progress(int percent) override;

    private:
        BatchWorkerThread& w_;
    };

    StopSource stop_source_;
    Signals signals_{*this};
    BatchRunner runner_;
};

}  // namespace qvr
