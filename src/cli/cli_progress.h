#pragma once
// Console side of the command-line batch run: CLIProgress turns the batch worker's
// notifications into console lines and counts the results; CLIWorker runs the
// engine's batch runner over the task list on the calling thread.

#include "engine/ffmpeg_engine.h"
#include "engine/task_planning.h"
#include "platform/operation.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qvr {


class CLIProgress {
public:
    // Seconds of wall-clock time; injectable for tests.
    using Clock = std::function<double()>;
    static double wall_clock();

    explicit CLIProgress(const nlohmann::ordered_json& task_list, bool show_progress = true,
                         std::ostream& out = std::cout, Clock clock = &CLIProgress::wall_clock);

    void on_file_started(const std::string& path, int index, int total);
    void on_file_result(const std::string& path, int code);
    void on_frame_plan(long long frames);
    void on_frame_tick(long long frames);
    // Prints the batch summary.
    void finish();

    std::string current_file;
    int total_files = 0;
    int completed = 0;
    int failed = 0;
    double start_time = 0.0;
    int current_file_index = 0;
    long long expected_frames = 0;
    bool show_progress = true;
    std::map<std::string, long long> frame_map;
    // The collected files that got no task; the summary names them after "Failed:".
    planning::LeftOut left_out;

private:
    std::ostream& out_;
    Clock clock_;
};

class CLIWorker {
public:
    // progress: the batch run's CLIProgress, which receives every notification.
    CLIWorker(nlohmann::ordered_json tasks, CLIProgress& progress);
    ~CLIWorker();

    // Runs the batch to its end on this thread; 0 when no file failed and no stop came,
    // else 1. The signals that stop it are watched by the caller (watch_batch_signals).
    int run();

    nlohmann::ordered_json tasks;
    // The batch's stop: asking it (from any thread) ends the running encode and the batch.
    StopSource stop_source;
    // The engine's probes of the first task's file when they were started already; the
    // batch takes them (or drops them when they are of another file).
    std::optional<ffmpegUtils::FileProbes> first_probes;

private:
    CLIProgress& progress_;
};

namespace cli {
class InterruptWatch;
// From now until the watch goes, SIGINT, SIGTERM and SIGHUP stop the conversion run at
// whatever stage it is (the presets, the folder, the probes or the batch): the first one
// writes "[cli] SIGTERM received, stopping the batch", asks `stop` and ends every
// registered child (see InterruptWatch for the second signal and the 10 s bound).
// Throws ThreadStartError when the watch cannot be made.
std::unique_ptr<InterruptWatch> watch_batch_signals(StopSource stop);
}  // namespace cli

}  // namespace qvr
