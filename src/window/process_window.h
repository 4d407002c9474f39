#pragma once
// ProcessWindow: the application's main window. It loads the model presets before it
// builds its widgets, attaches the options panel, lets the user choose the input (a
// file, a folder or a set of files, by dialog or by dropping) and the output folder,
// walks the user through a missing FFmpeg or a codec mismatch, and runs batches.
//
// The window's methods are spread over several files by concern:
//   process_window.cpp        construction, layout, advanced-panel toggle, close handling
//   window_controls.cpp       shortcuts, enabling around a batch, opening the output folder
//   window_presets.cpp        presets load at start and reload of another presets file
//   ffmpeg_prompts.cpp        codec mismatch, "FFmpeg Not Found", the panel's FFmpeg button
//   model_display.cpp         model choice, preview image, model details and configuration
//   input_selection.cpp       input and output dialogs, default output folder, drag and drop
//   process_window_batch.cpp  batch planning, preview refresh, start, cancel and progress

#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/batch_worker_thread.h"
#include "gui/options_panel.h"
#include "engine/task_planning.h"
#include "presets/advanced_settings.h"
#include "presets/config_manager.h"
#include "toolchain/ffmpeg_mode.h"
#include "window/batch_progress.h"

class QCloseEvent;
class QComboBox;
class QCheckBox;
class QDragEnterEvent;
class QDragLeaveEvent;
class QDragMoveEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QShortcut;
class QTableWidget;

namespace qvr {

class CodecMismatchError;

// The window's title and the application's name.
inline constexpr const char* APP_NAME = "QVREncoder";

// The options panel's widgets are reached through the PanelWidgetRefs base: the same
// objects the panel holds, copied from it once the panel is built.
class ProcessWindow : public QWidget, public PanelWidgetRefs {
    Q_OBJECT
public:
    ProcessWindow();
    ~ProcessWindow() override;

    // ---- State fields (the window's shared state) ----
    std::string input_file_path;
    std::string input_folder_path;
    std::string output_folder_path;
    std::vector<std::string> _input_file_list;
    std::string config_file_name = "config.json";
    ConfigManager config_manager{config_file_name};
    std::vector<std::string> sizes_for_dropdown;
    nlohmann::ordered_json all_size_data = nlohmann::ordered_json::object();
    nlohmann::ordered_json selected_model_data;
    std::string selected_model = "None";
    const std::vector<std::string> _video_exts{".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"};
    std::vector<nlohmann::ordered_json> task_queue;
    int aggregate_success = 0;
    int aggregate_fail = 0;
    // The collected files of the running or last batch that got no task.
    planning::LeftOut _left_out;
    bool cancelled = false;
    std::string _last_error_text;
    bool _finalized = false;
    long long _accumulated_frames = 0;
    std::map<std::string, int> _row_lookup;
    std::map<std::string, double> _file_start_times;
    std::optional<double> _overall_start_time;
    AdvancedSettings adv_settings;
    // The batch worker of the running or last batch; a worker still running when the
    // window goes away is detached and outlives it (see the destructor).
    QPointer<BatchWorkerThread> worker_thread;
    // The progress view's state (progress bar, speed and estimates) and the monotonic
    // clock it reads; the fields below are its own, under the window's names.
    BatchProgress progress;
    int& total_files = progress.total_files;
    int& current_index = progress.current_index;
    std::string& current_input_path = progress.current_input_path;
    int& current_progress = progress.current_progress;
    std::string& _current_encoder = progress._current_encoder;
    std::optional<double>& _speed_fps = progress._speed_fps;
    long long& _frame_total_est = progress._frame_total_est;
    long long& _frame_last_count = progress._frame_last_count;
    std::optional<double>& _frame_last_time = progress._frame_last_time;
    std::map<std::string, long long>& _plan_frames_by_path = progress._plan_frames_by_path;
    std::set<std::string>& _completed_paths = progress._completed_paths;
    long long& _current_frames_done = progress._current_frames_done;

    // ---- Widgets (owned through the parent chain) ----
    QComboBox* input_mode_combo = nullptr;
    QLineEdit* input_file_edit = nullptr;
    QPushButton* input_browse_button = nullptr;
    QLineEdit* output_folder_edit = nullptr;
    QPushButton* output_browse_button = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* open_output_button = nullptr;
    QWidget* files_group = nullptr;
    QTableWidget* file_table = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* adv_toggle_btn = nullptr;
    OptionsPanel* adv_panel = nullptr;
    QLabel* model_name_label = nullptr;
    QLabel* version_label = nullptr;
    // The four shortcuts: Open, Ctrl+Return, Esc, Ctrl+,
    QShortcut* open_shortcut = nullptr;
    QShortcut* start_shortcut = nullptr;
    QShortcut* cancel_shortcut = nullptr;
    QShortcut* advanced_shortcut = nullptr;

    // ---- Construction and layout (process_window.cpp) ----
    void init_ui();
    void toggle_advanced_panel(bool checked);

    // ---- Window controls (window_controls.cpp) ----
    void setup_keyboard_shortcuts();
    void _shortcut_start_process();
    void _shortcut_cancel_process();
    void enable_ui_elements(bool enable = true);
    void open_output_folder();

    // ---- Presets (window_presets.cpp) ----
    void _load_config_data_into_window();
    void select_config_file();
    void reload_config_file(const std::string& new_config_path);
    void _reload_ui_from_config(const std::string& previous_model);

    // ---- FFmpeg prompts (ffmpeg_prompts.cpp) ----
    void _handle_codec_mismatch(const CodecMismatchError& error);
    bool _fix_ffmpeg_mode(FFmpegMode needed_mode);
    void show_ffmpeg_missing_error();
    void show_ffmpeg_download_dialog();
    void open_downloader_dialog(FFmpegMode mode, bool auto_start);

    // ---- Model display (model_display.cpp) ----
    void on_model_selected(int index);
    void load_image();
    void update_model_specs();
    void _update_config_display();
    void _on_processing_option_changed();

    // ---- Input and output selection (input_selection.cpp) ----
    void select_input_file();
    void select_output_folder();
    bool _set_default_output_folder_path();
    bool _ensure_default_output_folder();
    bool _is_video_path(const std::string& path) const;

    // ---- Batch planning and progress (process_window_batch.cpp) ----
    // The input files of the current mode, as text paths.
    std::vector<std::string> _collect_input_files();
    // Probes one file and plans it; the empty record when it cannot be planned.
    nlohmann::ordered_json _build_task_for_file(const std::string& input_path);
    std::string _format_output_filename(const std::string& base_stem, const std::string& model, int out_w,
                                        int out_h, const std::string& codec) const;
    // The one-line plan of a task for the file table.
    std::string _describe_plan(const nlohmann::ordered_json& t) const;
    // Plans every input file again and refills the file table and the plan map.
    void _refresh_preview_tasks();
    // Prints and writes the job report of a batch about to start.
    void _emit_job_settings_and_cli(const std::string& mode, const std::vector<std::string>& files);
    std::string _q(const std::string& s) const;
    std::string _abs(const std::string& p) const;
    // True from a batch's start until its close: input changes (drops, the input and
    // output dialogs, preview refreshes) are then ignored, so the running batch keeps
    // its inputs, table, plan map and estimates.
    bool _batch_in_progress() const;
    // Checks the choices, writes the job report and runs the batch on the worker.
    void start_process();
    // Marks the batch cancelled and stops the worker.
    void cancel_process();
    void task_finished();
    void _finalize_processing(bool was_cancelled);
    void _on_file_started(const QString& path, int index, int total);
    void _on_file_result(const QString& path, int code);
    // The file table.
    void _populate_file_table(const std::vector<nlohmann::ordered_json>& tasks, bool preview);
    void _set_status_for_path(const std::string& path, const std::string& text);
    void _highlight_row(const std::string& path);
    // Progress, speed and estimates.
    void update_progress_bar(int value);
    void _on_encoder_selected(const QString& name);
    void _on_target_fps_selected(double fps);
    void _on_frame_plan(int total_frames);
    void _on_frame_tick(int frames_done);
    void _emit_eta_label(long long remaining_frames);
    void _update_current_row_eta(double seconds);
    void _update_total_eta();
    void _update_progress_from_frames(long long frames_done);
    void _update_progress_format();
    static std::string _format_duration(std::optional<double> seconds);
    // The monotonic clock in seconds that batch, file and speed timing read.
    double _monotonic() const { return progress.now(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The drag-enter test shared by drag enter and drag move: highlights the input field
    // and accepts when a dragged URL is a folder or a video file.
    template <typename DragEvent>
    void _accept_drag_if_usable(DragEvent* event);
    // Sets the three input fields for one choice and shows it in the input field.
    void _set_input_folder(const std::string& folder);
    void _set_input_file(const std::string& file);
    void _set_input_file_list(const std::vector<std::string>& files);
    // Loads the presets through config_manager into the presets fields, choosing the
    // default model (the start-up load and the reload after a fix).
    void _adopt_loaded_presets();
};

}  // namespace qvr
