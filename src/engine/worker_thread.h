#pragma once
// WorkerThread: encodes one input file for one model on the standard path, with the
// encoding defaults, a hardware encoder when one is listed, and the tag "hvc1" (the
// Qt-free run is batchRunner::run_single_file; this class turns its calls into signals). run()
// may be called directly (no event loop needed) or through start().
//
// Signals: result_ready exactly once per run, as its last act; progress_updated 0..99
// while encoding and 100 after a success; encoder_selected; target_fps_selected (0/1);
// frame_plan (0/1); frame_tick.

#include "engine/encode_types.h"
#include "engine/task_parameters.h"
#include "platform/operation.h"

#include <QString>
#include <QThread>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qvr {

class Process;
namespace planning {
class NamesAtStart;
}

class WorkerThread : public QThread, public ProcessHolder {
    Q_OBJECT
public:
    // transpose, fps, scale_x, scale_y: a number or null; output_x, output_y and
    // audio_samplerate: numbers (or texts of whole numbers); rotate180: any value, read
    // as a truth value. Throws std::invalid_argument when a value does not convert.
    WorkerThread(const std::string& file_path, const std::string& output_folder_path, const std::string& model,
                 const nlohmann::ordered_json& transpose, const nlohmann::ordered_json& rotate180,
                 const nlohmann::ordered_json& fps, const nlohmann::ordered_json& scale_x,
                 const nlohmann::ordered_json& scale_y, const nlohmann::ordered_json& output_x,
                 const nlohmann::ordered_json& output_y, const nlohmann::ordered_json& video_codec,
                 const nlohmann::ordered_json& audio_samplerate, QObject* parent = nullptr);
    ~WorkerThread() override;

    // Ends the running child (terminate, 1.5 s, kill). A stop while run() is under way
    // but before the child has started ends that child as soon as it starts. Never throws.
    void stop();

    // ProcessHolder: _execute_encoding hands the child here (kept after it ended).
    void set_process(std::shared_ptr<Process> proc) override;
    std::shared_ptr<Process> process() const;

    std::string file_path;
    std::string output_folder_path;
    std::string file_name;
    std::string file_name_without_extension;
    std::string file_name_extension;
    std::string file_name_output;
    std::string output_file_path;
    nlohmann::ordered_json transpose;  // null or a direction number, as given
    bool rotate180 = false;
    nlohmann::ordered_json fps;  // null or a number, as given
    std::optional<long long> scale_x;
    std::optional<long long> scale_y;
    long long output_x = 0;
    long long output_y = 0;
    std::string video_codec;
    long long audio_samplerate = 0;
    // The names of the output folder when the caller's run began (see
    // batchRunner::encode_task); null: as the encode starts. Outlives the run.
    const planning::NamesAtStart* names_at_start = nullptr;

signals:
    void result_ready(int code);
    void progress_updated(int percent);
    void encoder_selected(const QString& encoder);
    void target_fps_selected(double fps);
    void frame_plan(int frames);
    void frame_tick(int frames);

public:
    // The thread body; public so that a caller may also run it on its own thread.
    void run() override;

    // The task this worker runs, built from the fields above and the encoding defaults.
    TaskParameters task_parameters() const;

private:
    class Signals;

    mutable std::mutex proc_mutex_;
    std::shared_ptr<Process> process_;
    std::atomic<bool> running_{false};
    // The stop of the run under way; a fresh one for every run.
    mutable std::mutex stop_mutex_;
    StopSource stop_source_;
};

}  // namespace qvr
