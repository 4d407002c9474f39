#pragma once
// The Qt-free batch runner: encodes a list of BatchTask records one after the other on
// the calling thread, reports every step to an OperationObserver and honours a stop
// token. The Qt workers (BatchWorkerThread, WorkerThread) and the command line are
// adapters on it.
//
// Calls per file: file_started; target_fps_selected (0/1); encoder_selected;
// frame_plan (0/1); frame_tick / progress while encoding; progress with the
// whole-batch figure after a success; file_result (0 or -1).
//
// While a file encodes, the next file's probes already run (each its own ffprobe);
// that file takes their answers, and their lines, in its own turn. Probes that no file
// takes (the next task cannot be read or is refused, the batch stops) are killed.

#include "engine/encode_types.h"
#include "engine/ffmpeg_engine.h"
#include "engine/task_parameters.h"
#include "engine/task_planning.h"
#include "platform/operation.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvr {

class Process;

namespace batchRunner {

// The "[hw]..." log text of the exception being handled: its message, and the
// "Traceback: ..." line in `trace` when given. Call inside a catch block only.
std::string current_error_text(std::string* trace = nullptr);

// The fps / encoder / frame-plan calls made once a file's encoding context is known:
// the target frame rate (when there is one), the encoder, and the planned frame count
// when the duration and a forced rate are known.
void announce_encode(const ffmpegUtils::EncodingContext& ctx, const nlohmann::ordered_json& fps,
                     OperationObserver& observer);

// The encoding context of a task: its quality value (the default one when the task
// does not use its own), preset, pixel format, tag, override and hardware wish.
// `probes`: the file's probes when they were started earlier (taken when they are of
// this very file).
std::optional<ffmpegUtils::EncodingContext> prepare_context(const TaskParameters& params,
                                                            const ffmpegUtils::FileProbes* probes = nullptr);

// Encodes one task to `outfile` once its context is known: the filter path when the
// task asks for filters and they can run here, else the standard path. Frames go to
// observer.frame_tick, percentages (0..99) to on_pct. 0 on success, else -1.
// The encode writes a hidden temporary file beside `outfile` (see PartialOutput), which
// takes the name `outfile` only after a success that is not stopped, with no failed write
// reported on ffmpeg's error output, and left a whole file (PartialOutput::commit);
// otherwise it is removed and an earlier `outfile` stays as it was. A folder that cannot
// be flushed after the rename leaves the output written, with a "Warning: " line.
// The output replaces a file at its name only when names_at_start holds a name that
// meets it (without names_at_start: the folder's names as the encode starts); a file
// that appeared in the folder since stays, and the task fails saying so.
// When the temporary file cannot be created: "[hw][<name>] No output written to
// <outfile>: <cause>" (PartialOutput::CannotCreate), and -1. A file whose audio probe gave no
// answer is not encoded: "[hw][<name>] No output written to <outfile>: could not check
// the audio of <name>: <cause>", and -1.
int encode_task(const TaskParameters& params, const ffmpegUtils::EncodingContext& ctx, const std::string& outfile,
                OperationObserver& observer, const ffmpegUtils::PctCallback& on_pct, ProcessHolder* holder,
                StopToken stop, const planning::NamesAtStart* names_at_start = nullptr);

// One file on the standard path, as the single-file worker runs it: context,
// announcements, the encode with its percentages as observer.progress (0..99), then
// progress 100 after a success, and file_result(file_path, code) as the last call
// (0 or -1; -1 alone when the file has no video stream). Never throws: an error is
// logged as "[hw][<name>] worker exception: ..." and gives -1. names_at_start: as for
// encode_task.
int run_single_file(const TaskParameters& params, const std::string& outfile, OperationObserver& observer,
                    ProcessHolder* holder, StopToken stop, const planning::NamesAtStart* names_at_start = nullptr);

}  // namespace batchRunner

class BatchRunner : public ProcessHolder {
public:
    BatchRunner(std::vector<nlohmann::ordered_json> tasks, OperationObserver& observer, StopToken stop = {});

    // Runs the whole batch; never throws (an error outside any file is logged).
    void run();

    // What preparing a file gives: its parameters and output path.
    struct Prepared {
        TaskParameters params;
        std::string base;     // the input's file name
        std::string outfile;  // where the encode writes
    };

    // Step 1: parameters, names, filter status and the announcement. A failure here
    // is reported as the file's failure (announced first when it was not yet) and
    // gives nullopt.
    std::optional<Prepared> prepare(int idx, int total, const nlohmann::ordered_json& task);
    // Step 2: guard, context, announcements and the encode, during which the probes of
    // task idx + 1 are started. The result code (0 or -1); nullopt when there is no
    // video stream. Errors reach the caller.
    std::optional<int> encode(const Prepared& file, int idx, int total);
    // Step 3: the file's result and, after a success, the whole-batch figure. False
    // when the batch must end here (a stop).
    bool report(const Prepared& file, int idx, int total, int result);

    // The whole-batch percentage for `completed` finished files of `total`.
    void emit_combined_progress(int completed, int total);
    // Per-file percentage (0..99) of task `idx` of `total`, as a batch percentage.
    void on_pct(int p, int idx, int total);

    // Probes started before the run for the first task's file (see
    // ffmpegUtils::_start_file_probes_ahead): that task takes them when they are of its
    // file; otherwise they are dropped.
    void set_next_probes(std::optional<ffmpegUtils::FileProbes> probes);

    // ProcessHolder: the encode operations hand their (encoding) child here; a child
    // handed over after a stop was asked is ended at once.
    void set_process(std::shared_ptr<Process> proc) override;
    std::shared_ptr<Process> current_process() const;

    const std::vector<nlohmann::ordered_json>& tasks() const { return tasks_; }
    bool stop_requested() const { return stop_.stop_requested(); }

private:
    void run_batch();
    // Starts the probes of task `idx` (when there is one that can be read) as the next
    // probes; nothing is printed.
    void start_next_probes(int idx);

    std::vector<nlohmann::ordered_json> tasks_;
    OperationObserver& observer_;
    StopToken stop_;
    mutable std::mutex proc_mutex_;
    std::shared_ptr<Process> proc_;  // the running child of the current file, or null
    // The probes of the next task's file, started while the current file encodes.
    std::optional<ffmpegUtils::FileProbes> next_probes_;
    // Outputs written by earlier tasks of this batch: landing key (planning::landing_key)
    // -> input path.
    std::map<std::string, std::string> written_outputs_;
    // The inputs of this batch: landing key (planning::input_keys) -> input path as given.
    std::map<std::string, std::string> batch_inputs_;
    // The names of the output folders when the batch began.
    planning::NamesAtStart names_at_start_;
};

}  // namespace qvr
