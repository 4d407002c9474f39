// ProcessWindow: batch planning and progress. The preview refresh and the batch start
// below are minimal: they collect the input files of the current mode, derive the
// default output folder and check the choices before a start; the planned rows, the job
// report and the batch run come with the planning view.
#include <QComboBox>
#include <QMessageBox>

#include <algorithm>
#include <filesystem>

#include "engine/batch_worker_thread.h"
#include "window/process_window.h"

namespace fs = std::filesystem;

namespace qvr {

std::vector<std::string> ProcessWindow::_collect_input_files() {
    const QString mode = input_mode_combo->currentText();
    std::vector<std::string> files;
    std::error_code ec;
    if (mode == "Folder") {
        if (input_folder_path.empty() || !fs::is_directory(input_folder_path, ec)) return files;
        for (const auto& entry : fs::directory_iterator(input_folder_path, ec)) {
            const std::string p = entry.path().string();
            if (fs::is_regular_file(p, ec) && _is_video_path(p)) files.push_back(p);
        }
        std::sort(files.begin(), files.end());
    } else if (mode == "File Set") {
        for (const auto& p : _input_file_list)
            if (fs::is_regular_file(p, ec)) files.push_back(p);
    } else if (!input_file_path.empty() && fs::is_regular_file(input_file_path, ec)) {
        files.push_back(input_file_path);
    }
    return files;
}

void ProcessWindow::_refresh_preview_tasks() {
    try {
        if (!_collect_input_files().empty()) _set_default_output_folder_path();
    } catch (const std::exception&) {
    }
}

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
    if (_collect_input_files().empty()) return refuse("No Videos Found", "No input video files were found to process.");
    if (!_ensure_default_output_folder()) return refuse("Missing Output", "Please select an output folder first.");
}

void ProcessWindow::cancel_process() {
    cancelled = true;
    if (worker_thread) worker_thread->stop();
}

}  // namespace qvr
