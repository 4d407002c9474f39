// ProcessWindow: batch planning and progress. The input files of the current mode are
// planned into tasks (their probes run several at a time), shown in the file table with
// their plans, and, on Start, handed to a BatchWorkerThread whose signals become the
// row states, the progress bar, the speed and time estimates and a closing summary.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "gui/options_panel.h"
#include "engine/task_planning.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "window/batch_view_text.h"
#include "window/file_table.h"
#include "window/job_report.h"
#include "window/process_window.h"
#include "window/window_tasks.h"

namespace fs = std::filesystem;

namespace qvr {

using json = nlohmann::ordered_json;

namespace {

// Plans the chosen input files into tasks, previews them in the file table and runs them on a
// worker thread. start_process checks the choices, resets the counters, plans again and starts the
// worker; the worker's signals then drive the _on_ methods, and its finished signal leads through
// task_finished to _finalize_processing. Two flags guard this path: progress.batch_running blocks
// preview refreshes during a batch, and _finalized lets the closing steps run once per batch.
// Speed and time estimates live in the progress member, to which the last methods forward.
const char* const EM_DASH = "\u2014";

// A null box counts as unticked, so callers can pass a panel widget that does not exist.
bool ticked(const QCheckBox* box) { return box && box->isChecked(); }

// A null label is skipped, so callers need no check of their own.
void set_label(QLabel* label, const std::string& text) {
    if (label) label->setText(QString::fromStdString(text));
}

}  // namespace

// ---- planning -------------------------------------------------------------------------

std::vector<std::string> ProcessWindow::_collect_input_files() {
    // Any failure while collecting becomes an empty list, which callers handle as "no input": the
    // preview empties its table and start_process shows a warning.
    try {
        const QString mode = input_mode_combo->currentText();
        planning::InputSelection sel;
        // Any text other than "Folder" or "File Set" counts as the single-file mode.
        sel.mode = mode == "Folder"     ? planning::InputMode::Folder
                   : mode == "File Set" ? planning::InputMode::FileSet
                                        : planning::InputMode::SingleFile;
        sel.file_path = input_file_path;
        sel.folder_path = input_folder_path;
        sel.file_list = _input_file_list;
        return planning::collect_input_files(sel, _video_exts);
    } catch (...) {
        return {};
    }
}

namespace {

// Gathers what planning needs from the window. The preset, folder and tick boxes are read now, at
// the time of the call.
window_tasks::TaskInputs task_inputs(ProcessWindow& w) {
    window_tasks::TaskInputs in;
    in.preset = w.selected_model_data;
    in.output_folder_path = w.output_folder_path;
    in.disable_rotation = ticked(w.rotation_disable_checkbox);
    in.flip_180 = ticked(w.flipped_checkbox);
    in.fps30 = ticked(w.fps30_checkbox);
    // The settings are a function and not a value: they are read from the window each time it is
    // called. It holds a reference to the window, so the result must not outlive it.
    in.settings = [&w] { return w.adv_settings.get_current_settings(); };
    return in;
}

}  // namespace

// Plans with the choices as they stand at the call, and passes standard output as the stream for
// messages.
json ProcessWindow::_build_task_for_file(const std::string& input_path) {
    return window_tasks::build_task_for_file(input_path, task_inputs(*this), std::cout);
}

std::string ProcessWindow::_format_output_filename(const std::string& base_stem, const std::string& model, int out_w,
                                                   int out_h, const std::string& codec) const {
    return ffmpegUtils::_format_output_filename(base_stem, model, out_w, out_h, codec);
}

std::string ProcessWindow::_describe_plan(const json& t) const { return batch_view::describe_plan(t); }

// Does nothing while a batch runs, because the batch uses the same table and plan map. A standard
// exception is swallowed here, so a failed preview shows no message box.
void ProcessWindow::_refresh_preview_tasks() {
    if (_batch_in_progress()) return;
    try {
        const auto files = _collect_input_files();
        if (files.empty()) {
            // With no input, the rows and frame counts of the previous choice must go, or
            // estimates would still include them.
            file_table->setRowCount(0);
            _plan_frames_by_path.clear();
            return;
        }
        // Comes before planning because task_inputs reads output_folder_path, and the tasks are
        // planned with that folder.
        _set_default_output_folder_path();
        _plan_frames_by_path.clear();
        window_tasks::Plan plan;
        try {
            // The plan is filled through a reference, so whatever was planned before an exception
            // is still in it for the handler below.
            window_tasks::plan_files(files, task_inputs(*this), std::cout, plan);
        } catch (...) {
            // Keeps the frame counts gathered so far. The rethrow then skips the table update, so
            // the table keeps its earlier rows.
            _plan_frames_by_path = plan.frames_by_path;
            throw;
        }
        _plan_frames_by_path = plan.frames_by_path;
        _populate_file_table(plan.tasks, true);
        _update_total_eta();
    } catch (const std::exception&) {
    }
}

// ---- job report -------------------------------------------------------------------------

void ProcessWindow::_emit_job_settings_and_cli(const std::string& mode, const std::vector<std::string>& files) {
    // The report is a side product: a standard exception while making it is dropped and the batch
    // goes on.
    try {
        job_report::JobInputs in;
        in.mode = mode;
        in.files = files;
        // The report gets an empty object when the model data is not a JSON object.
        in.preset = selected_model_data.is_object() ? selected_model_data : json::object();
        in.input_folder_path = input_folder_path;
        in.input_file_path = input_file_path;
        in.input_file_list = _input_file_list;
        in.output_folder_path = output_folder_path;
        in.fps30 = ticked(fps30_checkbox);
        in.disable_rotation = ticked(rotation_disable_checkbox);
        in.flip_180 = ticked(flipped_checkbox);
        in.settings = adv_settings.get_current_settings();
        job_report::publish(in);
    } catch (const std::exception&) {
    }
}

// The quoting depends on the host system's name, because shells differ in their rules.
std::string ProcessWindow::_q(const std::string& s) const { return job_report::shell_quote(s, host().system); }

std::string ProcessWindow::_abs(const std::string& p) const { return job_report::abs_path(p); }

// ---- batch run ----------------------------------------------------------------------------

bool ProcessWindow::_batch_in_progress() const {
    // start_process sets this flag before planning. It is cleared when planning yields no task,
    // when the start fails, or in _finalize_processing.
    return progress.batch_running;
}

// Runs in two stages. First come the checks, each of which returns with nothing started and the
// controls still enabled. After that the controls are disabled, and every way out has to enable
// them again: the empty-plan branch, the exception handler, or _finalize_processing once the
// worker has finished.
void ProcessWindow::start_process() {
    auto refuse = [this](const char* title, const char* text) { QMessageBox::warning(this, title, text); };
    if (selected_model == "None") return refuse("Missing Selection", "Please select a size from the dropdown list.");
    const QString mode = input_mode_combo->currentText();
    if (mode == "Folder" && input_folder_path.empty())
        return refuse("Missing Input", "Please select an input folder first.");
    if (mode == "File Set" && _input_file_list.empty())
        return refuse("Missing Input", "Please select one or more input files first.");
    if (mode == "Single File" && input_file_path.empty())
        return refuse("Missing Input", "Please select an input file first.");
    // A chosen folder can still hold no usable video, so the collected list is tested as well as
    // the path fields.
    const std::vector<std::string> files = _collect_input_files();
    if (files.empty()) return refuse("No Videos Found", "No input video files were found to process.");
    if (!_ensure_default_output_folder()) return refuse("Missing Output", "Please select an output folder first.");
    // A missing panel counts as hardware acceleration switched off, and the question is skipped.
    if (ticked(adv_panel ? adv_panel->adv_hwaccel : nullptr)) {
        QMessageBox box(QMessageBox::Warning, "Hardware Acceleration Warning",
                        QString::fromUtf8("Use the same encoding mode for every file in a playlist. NVENC and "
                                          "libkvazaar content cannot be mixed — doing so causes playback lag on "
                                          "the Orvid Player."),
                        QMessageBox::Ok | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Ok);
        if (box.exec() != QMessageBox::Ok) return;
    }

    // Written before planning, so the report lists all collected files, including those that
    // planning later leaves out.
    _emit_job_settings_and_cli(mode.toStdString(), files);
    enable_ui_elements(false);
    try {
        cancelled = false;
        aggregate_success = 0;
        aggregate_fail = 0;
        _left_out = {};
        // Gets the number of collected files, not of tasks, because planning has not run yet.
        progress.reset_for_batch(static_cast<int>(files.size()));
        // Set before planning so that a preview refresh triggered from here on returns at once and
        // leaves the batch's table and plan map alone.
        progress.batch_running = true;
        // Opens the new batch for results. While this is true, _on_file_result and
        // _finalize_processing return without doing anything.
        _finalized = false;
        _overall_start_time = _monotonic();
        _file_start_times.clear();
        _accumulated_frames = 0;

        for (QLabel* l : {encoder_label, fps_label, eta_total_label, current_file_label}) set_label(l, EM_DASH);
        // Only %1 is replaced here, while %p is left for the progress bar to fill in: with three
        // files the format becomes "0/3 %p%", shown at first as "0/3 0%".
        progress_bar->setFormat(total_files > 1 ? QString("0/%1 %p%").arg(total_files) : QString("%p%"));
        progress_bar->setValue(0);

        task_queue.clear();
        _plan_frames_by_path.clear();
        window_tasks::Plan plan;
        // Planned afresh and not taken from the preview, since settings or files may have changed
        // since then.
        window_tasks::plan_files(files, task_inputs(*this), std::cout, plan);
        task_queue = plan.tasks;
        _plan_frames_by_path = plan.frames_by_path;
        _left_out = plan.left_out;

        // Files were found but none became a task. No worker exists to end this batch, so the flag
        // and the controls are restored here.
        if (task_queue.empty()) {
            progress.batch_running = false;
            QMessageBox::warning(this, "No Valid Videos", "No valid input video files were found to process.");
            enable_ui_elements(true);
            return;
        }
        _populate_file_table(task_queue, false);

        // The worker of the previous batch has finished; it goes once its events are done.
        if (worker_thread && !worker_thread->isRunning()) worker_thread->deleteLater();
        // The window is the parent, so it deletes the worker unless the destructor detaches it
        // first.
        auto* worker = new BatchWorkerThread(task_queue, this);
        worker_thread = worker;
        // All connections are made before start, so no early signal is lost. With the window as
        // context, signals sent from the worker's thread are queued and the handlers run in the
        // window's thread, where widgets may be touched.
        connect(worker, &BatchWorkerThread::progress_updated, this, [this](int v) { update_progress_bar(v); });
        connect(worker, &QThread::finished, this, [this] { task_finished(); });
        connect(worker, &BatchWorkerThread::file_started, this,
                [this](const QString& p, int i, int n) { _on_file_started(p, i, n); });
        connect(worker, &BatchWorkerThread::file_result, this,
                [this](const QString& p, int code) { _on_file_result(p, code); });
        connect(worker, &BatchWorkerThread::encoder_selected, this, [this](const QString& e) { _on_encoder_selected(e); });
        connect(worker, &BatchWorkerThread::target_fps_selected, this, [this](double f) { _on_target_fps_selected(f); });
        connect(worker, &BatchWorkerThread::frame_plan, this, [this](int n) { _on_frame_plan(n); });
        connect(worker, &BatchWorkerThread::frame_tick, this, [this](int n) { _on_frame_tick(n); });
        worker->start();
        // A thread that could not be made (a limit on the process's threads) leaves the
        // worker neither running nor finished: no batch runs, and nothing says it ended.
        if (!worker->isRunning() && !worker->isFinished())
            throw std::runtime_error("cannot start a thread for the batch");
    } catch (const std::exception& e) {
        // The controls were disabled for a batch that cannot run: give them back.
        progress.batch_running = false;
        // Also reached by the thread-start exception thrown just above, in which case no finished
        // signal will come to restore the controls.
        enable_ui_elements(true);
        QMessageBox::critical(this, "Batch Error",
                              QString("The batch could not be planned:\n\n") + QString::fromStdString(e.what()));
    }
}

// Only asks the worker to stop. The controls and the summary follow later, when the finished
// signal brings task_finished, which passes the cancelled flag on.
void ProcessWindow::cancel_process() {
    try {
        cancelled = true;
        task_queue.clear();
        if (worker_thread) worker_thread->stop();
    } catch (...) {
    }
}

void ProcessWindow::_on_file_started(const QString& qpath, int index, int total) {
    const std::string path = qpath.toStdString();
    current_input_path = path;
    current_index = index;
    // Clears the per-file progress, so the previous file's counts do not enter the new file's
    // speed and estimate.
    progress.reset_for_file();
    // _on_file_result looks this time up by the same path text to work out how long the file took.
    _file_start_times[path] = _monotonic();
    _highlight_row(path);
    _set_status_for_path(path, "Encoding...");
    set_label(current_file_label, batch_view::current_file_caption(path, index, total));
    if (total > 1) _update_progress_format();
    _update_total_eta();
}

void ProcessWindow::_on_file_result(const QString& qpath, int code) {
    // A result that was queued before the window closed finds the batch finished.
    if (_finalized) return;
    const std::string path = qpath.toStdString();
    const std::string name = paths::path_basename(path);
    // Stays empty when no start was recorded for the path, and the status text is then built
    // without a duration.
    std::optional<double> elapsed;
    auto start = _file_start_times.find(path);
    if (start != _file_start_times.end()) elapsed = _monotonic() - start->second;
    if (code == 0) {
        ++aggregate_success;
        _set_status_for_path(path, batch_view::result_status(0, elapsed));
        // Adds the file's estimated frame total, not the last counted frame, and treats a negative
        // estimate as 0. Failed files add nothing, so the average speed counts frames of
        // successful files only.
        _accumulated_frames += std::max<long long>(0, _frame_total_est);
    } else {
        ++aggregate_fail;
        _last_error_text = "Non-zero encode result for " + name;
        _set_status_for_path(path, batch_view::result_status(code, elapsed));
    }
    // Failed files count as completed too, since no work remains for them in the total estimate.
    _completed_paths.insert(path);
    // Only a batch of one file reports its failure in a box at once. With more files a box would
    // interrupt the run, and the failures are counted in the summary instead.
    if (total_files <= 1 && code != 0 && !_last_error_text.empty())
        QMessageBox::warning(this, "Process Error", QString::fromStdString(name + "\n\n" + _last_error_text));
    _update_total_eta();
}

// Runs when the worker's thread ends, whether the batch completed or was cancelled; the flag tells
// the two apart.
void ProcessWindow::task_finished() {
    std::cout << "--- Batch Finished ---" << std::endl;
    _finalize_processing(cancelled);
}

// Closes the batch once: it gives the controls back, shows the summary and then settles the
// progress bar. A second call for the same batch returns at once.
void ProcessWindow::_finalize_processing(bool was_cancelled) {
    if (_finalized) return;
    _finalized = true;
    progress.batch_running = false;
    start_button->setEnabled(true);
    enable_ui_elements(true);
    std::error_code ec;
    // The error_code form does not throw for a path that cannot be read; it yields false and the
    // button is not enabled here.
    if (!was_cancelled && !output_folder_path.empty() && fs::is_directory(fs::path(output_folder_path), ec))
        open_output_button->setEnabled(true);
    std::optional<double> total;
    if (_overall_start_time) total = _monotonic() - *_overall_start_time;
    std::optional<double> average;
    // Average frames per second over the whole batch: 6000 frames in 120 seconds give 50. It stays
    // empty without a positive time or without frames, which also avoids dividing by zero.
    if (total && *total > 0 && _accumulated_frames > 0) average = static_cast<double>(_accumulated_frames) / *total;
    auto summary =
        batch_view::batch_summary(was_cancelled, aggregate_success, aggregate_fail, total_files, total, average);
    // The files that were never converted are told as well.
    if (_left_out.total() > 0) summary.text += "\n" + _left_out.summary();
    // Blocks until the user closes the box, so the progress bar keeps its last batch state behind
    // the summary and is changed only afterwards.
    QMessageBox::information(this, QString::fromStdString(summary.title), QString::fromStdString(summary.text));
    progress_bar->setFormat("%p%");
    // A batch without failures ends on a full bar even if the last progress signal fell short.
    // After a cancel or a failure the bar stays where it stopped.
    if (!was_cancelled && aggregate_fail == 0) progress_bar->setValue(10000);
    set_label(eta_total_label, std::string("Total ETA: ") + EM_DASH);
}

// ---- file table ----------------------------------------------------------------------------

void ProcessWindow::_populate_file_table(const std::vector<json>& tasks, bool preview) {
    // Fills the table and the row map together. Status changes, highlighting and the progress view
    // find rows through that map, so the table should be refilled only through this method.
    file_table::populate(file_table, _row_lookup, tasks, preview, &batch_view::describe_plan);
}

void ProcessWindow::_set_status_for_path(const std::string& path, const std::string& text) {
    // The path must be the same text the task was listed under, because it is the key into the row
    // map.
    file_table::set_status(file_table, _row_lookup, path, text);
}

void ProcessWindow::_highlight_row(const std::string& path) { file_table::highlight(file_table, _row_lookup, path); }

// ---- progress, speed and estimates ------------------------------------------------------------

void ProcessWindow::update_progress_bar(int value) { progress.update_progress_bar(value); }
void ProcessWindow::_on_encoder_selected(const QString& name) { progress._on_encoder_selected(name); }
void ProcessWindow::_on_target_fps_selected(double fps) { progress._on_target_fps_selected(fps); }
void ProcessWindow::_on_frame_plan(int total_frames) { progress._on_frame_plan(total_frames); }
void ProcessWindow::_on_frame_tick(int frames_done) { progress._on_frame_tick(frames_done); }
void ProcessWindow::_emit_eta_label(long long remaining_frames) { progress._emit_eta_label(remaining_frames); }
void ProcessWindow::_update_current_row_eta(double seconds) { progress._update_current_row_eta(seconds); }
void ProcessWindow::_update_total_eta() { progress._update_total_eta(); }
void ProcessWindow::_update_progress_from_frames(long long frames_done) {
    progress._update_progress_from_frames(frames_done);
}
void ProcessWindow::_update_progress_format() { progress._update_progress_format(); }
// Static and free of window state, so it can be called without a window; the duration may be
// empty.
std::string ProcessWindow::_format_duration(std::optional<double> seconds) { return batch_view::format_duration(seconds); }

}  // namespace qvr
