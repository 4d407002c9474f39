#pragma once
// The progress half of the window's batch view: the whole-batch bar (0..10000) and its
// text, the encoder label, the smoothed encoding speed with the current file's time
// estimate, the batch time estimate, and the current row's status, all driven by the
// batch worker's signals and a monotonic clock in seconds (injectable).

#include "window/file_table.h"

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

class QLabel;
class QProgressBar;
class QTableWidget;

namespace qvr {

class BatchProgress {
public:
    using Clock = std::function<double()>;
    // Seconds of the system's steady clock.
    static double steady_seconds();

    explicit BatchProgress(Clock clock = &BatchProgress::steady_seconds);

    // The widgets written; any may be null (that part of the display is skipped).
    struct Widgets {
        QProgressBar* progress_bar = nullptr;
        QLabel* encoder_label = nullptr;
        QLabel* fps_label = nullptr;
        QLabel* eta_total_label = nullptr;
        QTableWidget* file_table = nullptr;
        const file_table::RowLookup* row_lookup = nullptr;
    };
    void attach(const Widgets& widgets) { w_ = widgets; }
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    double now() const { return clock_(); }

    // ---- state shared with the batch control ------------------------------------------
    bool batch_running = false;  // between a start and the batch's close
    int total_files = 0;
    int current_index = -1;
    std::string current_input_path;
    int current_progress = 0;
    long long _current_frames_done = 0;
    std::string _current_encoder;
    std::optional<double> _speed_fps;
    long long _frame_total_est = 0;
    long long _frame_last_count = 0;
    std::optional<double> _frame_last_time;
    std::map<std::string, long long> _plan_frames_by_path;
    std::set<std::string> _completed_paths;

    // Batch start: every field above back to its start value (plan map and completed
    // paths emptied), with `files` input files.
    void reset_for_batch(int files);
    // File start: the per-file measurement starts over.
    void reset_for_file();

    // ---- the worker's signals ------------------------------------------------------------
    void update_progress_bar(int value);
    void _on_encoder_selected(const QString& name);
    void _on_target_fps_selected(double fps);
    void _on_frame_plan(long long total_frames);
    void _on_frame_tick(long long frames_done);

    // ---- display operations --------------------------------------------------------------
    void _emit_eta_label(long long remaining_frames);
    void _update_current_row_eta(std::optional<double> seconds);
    void _update_total_eta();
    void _update_progress_from_frames(long long frames_done);
    void _update_progress_format();

private:
    void set_fps_label(std::optional<double> file_secs);

    Clock clock_;
    Widgets w_;
};

}  // namespace qvr
