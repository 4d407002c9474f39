/*
 * Encodes a list of tasks one after the other and turns a task's failure into a result of -1, so
 * that the batch goes on with the next. run_batch first collects the batch's inputs and the names
 * already in the output folders, then takes each task through prepare, encode and report. The
 * encode goes to a temporary file that takes the output's name only on success. Two maps, of
 * inputs and of outputs already written, stop one task from destroying the file of another. The
 * child process is the state shared with other threads and is guarded by a mutex, while a stop
 * token is asked between the steps.
 */
#include "engine/batch_runner.h"

#include "engine/engine_log.h"
#include "engine/ffmpeg_engine.h"
#include "engine/gpu_encode.h"
#include "engine/partial_output.h"
#include "engine/task_planning.h"
#include "gpu/filter_utils.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "presets/advanced_settings.h"
#include "toolchain/process.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <utility>

namespace qvr {

using json = nlohmann::ordered_json;
using namespace ffmpegUtils;
using paths::path_basename;
using paths::path_join;
using paths::path_stem;
using pyformat::exception_trace_text;
using pyformat::py_float;

namespace batchRunner {

// Rethrows the exception being handled to recover its type, which lets plain catch (...) blocks
// share this one translation. With no exception in flight the bare throw would end the program
// through std::terminate.
std::string current_error_text(std::string* trace) {
    try {
        throw;
    } catch (const std::exception& e) {
        if (trace) *trace = exception_trace_text(e);
        return e.what();
    } catch (...) {
        if (trace) *trace = "Traceback: unknown exception";
        return "unknown error";
    }
}

void announce_encode(const EncodingContext& ctx, const json& fps, OperationObserver& observer) {
    _calculate_and_emit_fps(ctx.vinfo, fps, [&observer](double v) { observer.target_fps_selected(v); });
    _safe_emit([&] { observer.encoder_selected(ctx.encoder); });
    if (ctx.vdur && *ctx.vdur != 0.0 && pyformat::truthy(fps)) {
        double est = std::nearbyint(*ctx.vdur * py_float(fps));
        // The negated comparison also catches NaN. A clip of 0.01 s at 30 fps gives 0.3, which
        // rounds to 0 and is planned as 1 frame; 10 s at 30 fps gives 300.
        if (!(est >= 1)) est = 1;
        // The plan's counter holds no more.
        const int frames = est >= 2147483647.0 ? std::numeric_limits<int>::max() : static_cast<int>(est);
        _safe_emit([&] { observer.frame_plan(frames); });
    }
}

std::optional<EncodingContext> prepare_context(const TaskParameters& params, const FileProbes* probes) {
    const double crf =
        params.use_crf ? params.crf_value : AdvancedSettings::DEFAULTS().at("crf_value").get<double>();
    return _prepare_encoding_context(params.file_path, params.video_codec, params.hwaccel, crf, params.preset,
                                     params.pix_fmt, params.vtag, params.encoder_override, probes);
}

int encode_task(const TaskParameters& params, const EncodingContext& ctx, const std::string& outfile,
                OperationObserver& observer, const PctCallback& on_pct, ProcessHolder* holder, StopToken stop,
                const planning::NamesAtStart* names_at_start) {
    const std::string base = path_basename(params.file_path);
    // Whether the output may replace what it finds at its name, settled before anything
    // of this encode is in the folder.
    std::optional<planning::NamesAtStart> names_now;
    // The snapshot lives in names_now, which outlasts the encode, so the pointer to it stays valid
    // down to the commit.
    if (!names_at_start) names_at_start = &names_now.emplace(std::vector<std::string>{paths::path_dirname(outfile)});
    const PartialOutput::Landing landing = names_at_start->held(outfile) ? PartialOutput::Landing::ReplaceEarlier
                                                                         : PartialOutput::Landing::KeepExisting;
    const json filters = params.filters ? *params.filters : json(nullptr);
    // The type and the key are checked before the lookup because operator[] on a const json object
    // has no defined result for a missing key.
    const bool filters_asked = pyformat::truthy(filters) && filters.is_object() && filters.contains("enabled") &&
                               pyformat::truthy(filters["enabled"]);
    // The OpenGL question is asked only when a task wants filters and the filter system is there;
    // the other tasks never pay for it.
    const bool use_filters = filters_asked && FILTERS_AVAILABLE && filterUtils::is_opengl_available();

    // The encode writes beside the output; only a finished, non-empty file takes its name.
    // An output that cannot be made there fails now, saying why, before anything is encoded.
    std::optional<PartialOutput> made;
    // The object is built inside an optional so that its creation can fail within this try while
    // the object itself lives on to the commit. A return before the commit leaves no file under
    // the output's name.
    try {
        made.emplace(outfile);
    } catch (const PartialOutput::CannotCreate& e) {
        engine_log("[hw][" + base + "] No output written to " + outfile + ": " + e.cause());
        return -1;
    }
    PartialOutput& partial = *made;
    // ffmpeg may exit 0 after its output could not be written (a full disk).
    WriteErrorWatch write_errors;
    FrameCallback on_frame = [&observer](int n) { _safe_emit([&] { observer.frame_tick(n); }); };
    int result;
    try {
        if (use_filters) {
            engine_log("[" + base + "] Using OpenGL filter processing");
            result = _encode_with_filters(params, ctx, partial.path(), holder, on_frame, on_pct, stop);
        } else {
            if (filters_asked) {
                if (!FILTERS_AVAILABLE)
                    engine_log("[" + base + "] Filters requested but system not available, using standard encoding");
                else if (!filterUtils::is_opengl_available())
                    engine_log("[" + base +
                               "] Filters requested but OpenGL 4.3+ not available, using standard encoding");
            }
            result = _run_standard_encode(params, ctx, partial.path(), holder, on_frame, on_pct, stop);
        }
    } catch (const ProbeFailed& e) {
        // A file whose sound is not known is not encoded at all (never with silence).
        engine_log("[hw][" + base + "] No output written to " + outfile + ": " + e.what());
        return -1;
    }
    // The order of these checks decides what is logged. A stop comes first, so an encode that was
    // ended early gives no reason here; a write error comes before the exit code, so a full disk
    // is named as the cause whether ffmpeg reported failure or 0.
    if (stop.stop_requested()) return -1;
    if (const auto write_error = write_errors.error()) {
        engine_log("[hw][" + base + "] No output written to " + outfile + ": ffmpeg could not write it: " +
                   *write_error);
        return -1;
    }
    if (result != 0) return -1;
    std::string why, folder_unflushed;
    // Only a file with a picture is a conversion (ffmpeg exits 0 when the video decodes
    // to no frame at all, leaving the sound alone).
    if (!partial.commit(&why, &folder_unflushed, landing, &partialOutput::video_problem)) {
        engine_log("[hw][" + base + "] No output written to " + outfile + ": " + why);
        return -1;
    }
    // The whole file has its name; only the folder's record of it may not be on the disk yet.
    if (!folder_unflushed.empty())
        engine_log("Warning: " + outfile + " written, but the folder could not be flushed: " + folder_unflushed);
    return 0;
}

namespace {

// A missing context returns before anything is announced, so the observer then hears of neither
// encoder nor frame plan. The encode's own percentages end at 99; the 100 is sent here, once the
// output has its name.
int single_file_encode(const TaskParameters& params, const std::string& outfile, OperationObserver& observer,
                       ProcessHolder* holder, StopToken stop, const planning::NamesAtStart* names_at_start) {
    std::optional<EncodingContext> ctx = prepare_context(params);
    if (!ctx) return -1;
    announce_encode(*ctx, params.fps, observer);
    PctCallback pct = [&observer](int p) { _safe_emit([&] { observer.progress(p); }); };
    const int result = encode_task(params, *ctx, outfile, observer, pct, holder, stop, names_at_start);
    if (result == 0) {
        _safe_emit([&] { observer.progress(100); });
    } else {
        engine_log("[hw][" + path_basename(params.file_path) + "] ffmpeg exited with non-zero code");
    }
    return result;
}

}  // namespace

int run_single_file(const TaskParameters& params, const std::string& outfile, OperationObserver& observer,
                    ProcessHolder* holder, StopToken stop, const planning::NamesAtStart* names_at_start) {
    int result = -1;
    try {
        result = single_file_encode(params, outfile, observer, holder, std::move(stop), names_at_start);
    } catch (...) {
        std::string trace;
        const std::string msg = current_error_text(&trace);
        engine_log("[hw][" + path_basename(params.file_path) + "] worker exception: " + msg);
        engine_log(trace);
        result = -1;
    }
    // Placed after the try so that a success, a missing context and an exception all report
    // through this one call.
    observer.file_result(params.file_path, result);
    return result;
}

}  // namespace batchRunner

BatchRunner::BatchRunner(std::vector<json> tasks, OperationObserver& observer, StopToken stop)
    : tasks_(std::move(tasks)), observer_(observer), stop_(std::move(stop)) {
    // By default a write to a pipe whose reader has gone ends the whole process; with the signal
    // ignored the write fails with an error that can be handled.
    ignore_sigpipe();
}

// Returns a shared copy taken under the lock, so a caller on another thread can go on using the
// child even when the runner lets go of it meanwhile.
std::shared_ptr<Process> BatchRunner::current_process() const {
    std::lock_guard<std::mutex> lk(proc_mutex_);
    return proc_;
}

// Storing comes before the stop check, and that closes the gap between the two threads: a stop
// asked earlier is seen here, and a later one finds the child through current_process(). The lock
// covers the assignment alone, so that nobody waits for it while the child is being ended. A null
// pointer just clears the holder.
void BatchRunner::set_process(std::shared_ptr<Process> proc) {
    {
        std::lock_guard<std::mutex> lk(proc_mutex_);
        proc_ = proc;
    }
    // A stop that came before or while the child was started ends it now.
    if (proc && stop_.stop_requested()) proc->stop_gracefully(1.5);
}

// Failed files may count as finished too. One of three gives 33.33 and is sent as 33. An exception
// from the observer is swallowed, since a progress display must not change the outcome of a file.
void BatchRunner::emit_combined_progress(int completed, int total) {
    try {
        if (total == 0) return;
        double combined = std::nearbyint(completed * 100.0 / total);
        combined = std::min(100.0, std::max(0.0, combined));
        observer_.progress(static_cast<int>(combined));
    } catch (...) {
    }
}

void BatchRunner::on_pct(int p, int idx, int total) {
    try {
        // A stop ends the child (see the encode's stop callback); no more figures then.
        if (stop_.stop_requested()) return;
        if (total == 0) return;
        double combined = std::nearbyint((idx * 100.0 + p) / total);
        // The cap at 99 keeps 100 for emit_combined_progress. With four tasks, 50 percent of the
        // second (idx 1) gives 150 / 4 = 37.5, sent as 38; 99 percent of the last gives 399 / 4 =
        // 99.75, which rounds to 100 and is held at 99.
        combined = std::min(99.0, std::max(0.0, combined));
        const int value = static_cast<int>(combined);
        _safe_emit([&] { observer_.progress(value); });
    } catch (...) {
    }
}

// Catches what escapes the per-file handlers, for instance an exception the observer throws while
// one of them is reporting. The batch ends there, with the error in the log.
void BatchRunner::run() {
    try {
        run_batch();
    } catch (...) {
        std::string trace;
        std::string msg = batchRunner::current_error_text(&trace);
        engine_log("[hw] batch worker exception: " + msg);
        engine_log(trace);
    }
}

std::optional<BatchRunner::Prepared> BatchRunner::prepare(int idx, int total, const json& task) {
    Prepared file;
    bool announced = false;
    try {
        file.params = TaskParameters::from_dict(task);
        const TaskParameters& params = file.params;
        file.base = path_basename(params.file_path);
        const std::string name = path_stem(file.base);
        _log_filter_status(params.filters ? *params.filters : json(nullptr), file.base);
        // An output path planned beforehand wins; otherwise the name is built from the input's
        // stem, the model, the output size and the codec. run_batch makes the same choice when it
        // collects the output folders, so the two must stay in step.
        if (!params.expected_output.empty()) {
            file.outfile = params.expected_output;
        } else {
            file.outfile = path_join(params.output_folder,
                                     _format_output_filename(name, params.model, static_cast<int>(params.output_w),
                                                             static_cast<int>(params.output_h), params.video_codec));
        }
        // Set before the call, so that an observer that throws from file_started is not told of
        // the same file a second time by the handler below.
        announced = true;
        observer_.file_started(params.file_path, idx, total);
        return file;
    } catch (...) {
        std::string trace;
        std::string msg = batchRunner::current_error_text(&trace);
        std::string in_path;
        // The parameters may be what failed to parse, so the path is read from the raw record,
        // with its type checked to keep this handler from throwing in turn. The path stays empty
        // when the record has none.
        if (task.is_object() && task.contains("file_path") && task["file_path"].is_string())
            in_path = task["file_path"].get<std::string>();
        std::string base = file.base.empty() ? path_basename(in_path) : file.base;
        engine_log("[hw][" + base + "] batch exception: " + msg);
        engine_log(trace);
        if (!announced) observer_.file_started(in_path, idx, total);
        observer_.file_result(in_path, -1);
        // A task that cannot be prepared still moves the bar: the first of four gives 25.
        emit_combined_progress(idx + 1, total);
        return std::nullopt;
    }
}

// Takes next_probes_ with exchange because a plain move would leave that optional engaged with a
// moved-from value. The two refusals below are thrown, and the loop in run_batch turns them into a
// result of -1 for this file alone.
std::optional<int> BatchRunner::encode(const Prepared& file, int idx, int total) {
    const TaskParameters& params = file.params;
    // The probes started while the previous file encoded, when they are of this file.
    // Whatever this file does not take is dropped, on every way out.
    std::optional<FileProbes> ahead = std::exchange(next_probes_, std::nullopt);
    if (ahead && ahead->path != params.file_path) drop_file_probes(ahead);
    // Covers the exits by exception as well. Once the context has taken the probes, ahead is reset
    // and the guard has nothing left to end.
    DropFileProbesOnExit untaken{ahead};
    // Never overwrite what an earlier task of this batch wrote.
    auto earlier = written_outputs_.find(planning::landing_key(file.outfile));
    // Only successes are entered in this map, by report(). If two tasks name the same output, the
    // second is refused after a success of the first but may use the name when the first failed.
    if (earlier != written_outputs_.end()) {
        throw std::runtime_error("Output " + file.outfile + " was already written for " + earlier->second +
                                 " in this batch; not overwriting it with the encode of " + params.file_path);
    }
    // Nor any input of the batch, read or still to be read.
    auto input = batch_inputs_.find(planning::landing_key(file.outfile));
    // The map was filled from the whole list before the first encode, so the first task cannot
    // overwrite what the fifth has yet to read. A task whose output is its own input is refused as
    // well.
    if (input != batch_inputs_.end()) {
        throw std::runtime_error("Output " + file.outfile + " is the input " + input->second +
                                 " of this batch; not overwriting it with the encode of " + params.file_path);
    }

    std::optional<EncodingContext> ctx = batchRunner::prepare_context(params, ahead ? &*ahead : nullptr);
    // Taken: the audio answer still to come is the context's now.
    ahead.reset();
    // No value is distinct from -1: run_batch reports the file itself and does not call report().
    if (!ctx) return std::nullopt;
    batchRunner::announce_encode(*ctx, params.fps, observer_);
    // Started only now, so that the next file's probes overlap with this encode. A file that
    // returned above starts none, and its successor then probes in its own turn.
    start_next_probes(idx + 1);

    PctCallback pct = [this, idx, total](int p) { on_pct(p, idx, total); };
    const int result =
        batchRunner::encode_task(params, *ctx, file.outfile, observer_, pct, this, stop_, &names_at_start_);
    {
        // The finished child is released under the lock, because a stop from another thread may be
        // reading the pointer at this moment.
        std::lock_guard<std::mutex> lk(proc_mutex_);
        proc_.reset();
    }
    return result;
}

bool BatchRunner::report(const Prepared& file, int idx, int total, int result) {
    const TaskParameters& params = file.params;
    // Asked before the result is looked at: in a stopped batch the file counts as -1 whatever its
    // code, and the progress stays where it was.
    if (stop_.stop_requested()) {
        observer_.file_result(params.file_path, -1);
        return false;
    }
    if (result == 0) {
        // Entered before the observer is called, so the output is already protected from later
        // tasks if the observer throws.
        written_outputs_[planning::landing_key(file.outfile)] = params.file_path;
        emit_combined_progress(idx + 1, total);
    } else {
        engine_log("[hw][" + file.base + "] ffmpeg exited with non-zero code");
    }
    observer_.file_result(params.file_path, result == 0 ? 0 : -1);
    return true;
}

void BatchRunner::set_next_probes(std::optional<FileProbes> probes) {
    // Probes still held are ended first; assigning over them would replace the record that
    // drop_file_probes needs.
    drop_file_probes(next_probes_);
    next_probes_ = std::move(probes);
}

void BatchRunner::start_next_probes(int idx) {
    drop_file_probes(next_probes_);
    // The caller passes its own index plus one, so the last file of three asks for index 3 and
    // nothing is started.
    if (idx < 0 || idx >= static_cast<int>(tasks_.size()) || stop_.stop_requested()) return;
    // Errors are swallowed because this runs in the turn of the file before: a bad record must not
    // fail the encode that is about to start.
    try {
        // The path the task's own turn reads; a task that cannot be read fails then.
        const std::string path = TaskParameters::from_dict(tasks_[static_cast<std::size_t>(idx)]).file_path;
        if (!path.empty()) next_probes_ = _start_file_probes_ahead(path);
    } catch (...) {
        next_probes_.reset();
    }
}

void BatchRunner::run_batch() {
    if (tasks_.empty()) return;
    // Probes that no file takes end with the batch, however it ends.
    DropFileProbesOnExit leftover{next_probes_};
    const int total = static_cast<int>(tasks_.size());
    // Cleared so that a second run of the same runner does not refuse the outputs of the first.
    // next_probes_ is left alone, since it may have been set for the first task before the run.
    written_outputs_.clear();
    batch_inputs_.clear();
    std::vector<std::string> output_folders;
    for (const auto& task : tasks_) {
        if (task.is_object() && task.contains("file_path") && task["file_path"].is_string()) {
            const std::string in = task["file_path"].get<std::string>();
            if (in.empty()) continue;
            // One input can have several keys. emplace keeps the first path entered for a key, so
            // a repeated input is named in messages as it was first given.
            for (const auto& key : planning::input_keys(in)) batch_inputs_.emplace(key, in);
        }
        // Apart from the input lookup above, so that a record whose other values cannot be read
        // still has its input protected.
        try {
            const TaskParameters params = TaskParameters::from_dict(task);
            output_folders.push_back(params.expected_output.empty() ? params.output_folder
                                                                    : paths::path_dirname(params.expected_output));
        } catch (...) {
            // A task that cannot be read fails in its own turn.
        }
    }
    names_at_start_ = planning::NamesAtStart(output_folders);

    for (int idx = 0; idx < total; ++idx) {
        if (stop_.stop_requested()) break;
        std::optional<Prepared> file = prepare(idx, total, tasks_[static_cast<std::size_t>(idx)]);
        if (!file) {
            // These were started for the task that has just been refused, and no later file would
            // take them.
            drop_file_probes(next_probes_);
            if (stop_.stop_requested()) break;
            continue;
        }
        try {
            std::optional<int> result = encode(*file, idx, total);
            if (!result) {
                observer_.file_result(file->params.file_path, -1);
                emit_combined_progress(idx + 1, total);
                continue;
            }
            if (!report(*file, idx, total, *result)) break;
        } catch (...) {
            // A refusal or an error from the encode ends only this file: it is reported as -1,
            // counted in the progress, and the loop goes on unless a stop was asked.
            std::string trace;
            std::string msg = batchRunner::current_error_text(&trace);
            engine_log("[hw][" + file->base + "] batch exception: " + msg);
            engine_log(trace);
            observer_.file_result(file->params.file_path, -1);
            emit_combined_progress(idx + 1, total);
        }
        if (stop_.stop_requested()) break;
    }
}

}  // namespace qvr
