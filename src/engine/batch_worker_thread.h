#pragma once
// BatchWorkerThread: encodes a list of BatchTask records one after the other on its own
// thread and reports every step through Qt signals. One worker serves one batch.
//
// Signal order per file: file_started; target_fps_selected (0/1); encoder_selected;
// frame_plan (0/1); frame_tick / progress_updated while encoding; progress_updated with
// the whole-batch figure after a success; file_result (0 or -1). The end of the batch is
// QThread::finished. stop() may be called from any thread.

#include "engine/encode_types.h"

#include <QString>
#include <QThread>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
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

    // Sets the stop flag and ends the running ffmpeg child (terminate, 1.5 s, kill).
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

    const std::vector<nlohmann::ordered_json>& tasks() const { return tasks_; }
    bool stop_requested() const { return stop_.load(); }
    std::shared_ptr<Process> current_process() const;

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
    void run_batch();
    int encode_one(int idx, int total, const nlohmann::ordered_json& task);

    std::vector<nlohmann::ordered_json> tasks_;
    std::atomic<bool> stop_{false};
    mutable std::mutex proc_mutex_;
    std::shared_ptr<Process> proc_;  // the running child of the current file, or null
    // Outputs written by earlier tasks of this batch: canonical output path -> input path.
    std::map<std::string, std::string> written_outputs_;
};

}  // namespace qvr
