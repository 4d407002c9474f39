/*
 * Turns frame counts from the batch worker into a bar position, a smoothed speed and time
 * estimates. A frame plan sets the current file's total and starts the measurement; the ticks that
 * follow update the speed, from which the file and batch estimates are derived. The owner is
 * expected to reset per batch and per file and to set current_input_path and current_index before
 * the plan arrives, since the plan is stored under that path and the bar is scaled by that index.
 * Missing widgets are skipped while the measurement goes on.
 */
#include "window/batch_progress.h"

#include "window/batch_view_text.h"

#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qvr {

// Only differences between two readings mean anything; the steady clock does not jump when the
// system time is changed.
double BatchProgress::steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

BatchProgress::BatchProgress(Clock clock) : clock_(std::move(clock)) {}

// Index -1 means that no file has started, which keeps the bar from being scaled by file.
// batch_running and the widgets are left as they are.
void BatchProgress::reset_for_batch(int files) {
    total_files = files;
    current_index = -1;
    current_input_path.clear();
    current_progress = 0;
    _completed_paths.clear();
    _plan_frames_by_path.clear();
    _current_frames_done = 0;
    _current_encoder.clear();
    _speed_fps.reset();
    _frame_total_est = 0;
    _frame_last_count = 0;
    _frame_last_time.reset();
}

// Clears the tick baseline and the speed so that the new file is not measured against the previous
// one's count. The plans and completed paths stay, because the batch estimate needs them.
void BatchProgress::reset_for_file() {
    _frame_total_est = 0;
    _frame_last_count = 0;
    _frame_last_time.reset();
    _speed_fps.reset();
    _current_frames_done = 0;
}

void BatchProgress::update_progress_bar(int value) {
    current_progress = value;
    // Whole percent to the bar's hundredths: 37 becomes 3700.
    if (w_.progress_bar) w_.progress_bar->setValue(current_progress * 100);
    _update_progress_format();
}

void BatchProgress::_on_encoder_selected(const QString& name) {
    _current_encoder = name.toStdString();
    if (w_.encoder_label) w_.encoder_label->setText(QString::fromStdString(_current_encoder));
}

void BatchProgress::_on_target_fps_selected(double) {}

void BatchProgress::_on_frame_plan(long long total_frames) {
    _frame_total_est = std::max<long long>(0, total_frames);
    if (!current_input_path.empty()) _plan_frames_by_path[current_input_path] = _frame_total_est;
    _frame_last_count = 0;
    _frame_last_time = now();
    // With the speed cleared, the batch estimate shows a dash until ticks give a new one. The bar
    // moves to the start of this file's share.
    _speed_fps.reset();
    _update_progress_from_frames(0);
    _update_total_eta();
}

void BatchProgress::_on_frame_tick(long long frames_done) {
    const double t = now();
    const long long f = std::max<long long>(0, frames_done);
    // Without a plan the first tick has nothing to be compared with, so it only sets the baseline.
    if (!_frame_last_time) {
        _frame_last_time = t;
        _frame_last_count = f;
        return;
    }
    const long long df = f - _frame_last_count;
    const double dt = t - *_frame_last_time;
    // A count that went backwards or a clock that did not advance gives no usable speed, and a
    // zero dt would divide by zero. The baseline below still moves to the new reading.
    if (df >= 0 && dt > 0.0) {
        const double inst = static_cast<double>(df) / dt;
        // Exponential smoothing, with the first sample taken as it is: at 100 fps a sample of 50
        // gives 0.2 * 50 + 0.8 * 100 = 90.
        _speed_fps = _speed_fps ? 0.2 * inst + 0.8 * *_speed_fps : inst;
        _current_frames_done = f;
        if (_frame_total_est > 0) {
            _emit_eta_label(std::max<long long>(0, _frame_total_est - f));
        } else {
            // No estimate from the worker: the file's planned count stands in for it.
            auto it = _plan_frames_by_path.find(current_input_path);
            const long long planned = it == _plan_frames_by_path.end() ? 0 : it->second;
            if (planned > 0) {
                _emit_eta_label(std::max<long long>(0, planned - f));
            } else if (*_speed_fps > 0.0) {
                // With no frame total known, the speed is shown with "-" as the file's estimate.
                set_fps_label(std::nullopt);
                _update_current_row_eta(std::nullopt);
                _update_total_eta();
            }
        }
    }
    _frame_last_count = f;
    _frame_last_time = t;
    _update_progress_from_frames(f);
}

void BatchProgress::set_fps_label(std::optional<double> file_secs) {
    if (!w_.fps_label || !_speed_fps) return;
    w_.fps_label->setText(QString::fromStdString(batch_view::one_decimal(*_speed_fps) + " fps (File ETA: " +
                                                 batch_view::format_duration(file_secs) + ")"));
}

void BatchProgress::_emit_eta_label(long long remaining_frames) {
    // A speed of zero would make the estimate infinite, so the labels keep their last text.
    if (!_speed_fps || *_speed_fps == 0.0) return;
    if (*_speed_fps > 0.0 && remaining_frames >= 0) {
        const double secs = static_cast<double>(remaining_frames) / *_speed_fps;
        set_fps_label(secs);
        _update_current_row_eta(secs);
        _update_total_eta();
    }
}

// The estimate is not used: the row shows the same status text whatever its value.
void BatchProgress::_update_current_row_eta(std::optional<double>) {
    if (!w_.file_table || !w_.row_lookup) return;
    file_table::set_status(w_.file_table, *w_.row_lookup, current_input_path, "Encoding...", false);
}

// Applies the current file's speed to the frames still to do. With three plans of 3000 frames, one
// file completed and 1200 frames of the current one done, 1800 + 3000 = 4800 remain; at 60 fps
// that is 80 seconds, "1m 20s". Outside a running batch the plans count in full.
void BatchProgress::_update_total_eta() {
    if (!w_.eta_total_label) return;
    auto show = [&](const std::string& s) { w_.eta_total_label->setText(QString::fromStdString(s)); };
    if (!_speed_fps || !(*_speed_fps > 0.0)) {
        show("\u2014");
        return;
    }
    long long total = 0;
    for (const auto& [path, planned] : _plan_frames_by_path) {
        long long rem = planned;
        if (batch_running) {
            // While a batch runs, finished files count nothing and the current file what is left of it.
            if (_completed_paths.count(path)) continue;
            if (path == current_input_path) rem = std::max<long long>(0, planned - _current_frames_done);
        }
        if (rem > 0) total += rem;
    }
    if (total <= 0) {
        show("0s");
        return;
    }
    show(batch_view::format_duration(static_cast<double>(total) / *_speed_fps));
}

void BatchProgress::_update_progress_from_frames(long long frames_done) {
    if (_frame_total_est <= 0 || !w_.progress_bar) return;
    double fraction = static_cast<double>(frames_done) / static_cast<double>(_frame_total_est);
    // The total is an estimate and the count may pass it; the clamp keeps the bar inside this
    // file's share.
    fraction = std::clamp(fraction, 0.0, 1.0);
    double value;
    // Each file gets an equal share whatever its length: half of the second of four files gives (1
    // + 0.5) / 4 * 10000 = 3750.
    if (total_files > 1 && current_index >= 0)
        value = (static_cast<double>(current_index) + fraction) / static_cast<double>(total_files) * 10000.0;
    else
        value = fraction * 10000.0;
    w_.progress_bar->setValue(static_cast<int>(std::nearbyint(value)));
    _update_progress_format();
}

void BatchProgress::_update_progress_format() {
    if (!w_.progress_bar) return;
    // QProgressBar replaces %p with the percentage, so the second of four files at 30 fps has the
    // format "2/4 %p%  (30.0 fps)".
    std::string base = (total_files > 1 && current_index >= 0)
                           ? std::to_string(current_index + 1) + "/" + std::to_string(total_files) + " %p%"
                           : std::string("%p%");
    if (_speed_fps) base += "  (" + batch_view::one_decimal(*_speed_fps) + " fps)";
    w_.progress_bar->setFormat(QString::fromStdString(base));
}

}  // namespace qvr
