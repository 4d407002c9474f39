// ProcessWindow: the model presets, loaded while the window is built, and the reload of
// another presets file chosen by the user.
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>

#include <filesystem>
#include <iostream>

#include "engine/batch_worker_thread.h"
#include "window/process_window.h"
#include "window/program_exit.h"
#include "window/window_support.h"

namespace qvr {

using window_support::print_traceback;
using window_support::qs;

namespace {

// Preferred both at the first load and, after a reload, when the previously selected model is
// gone.
constexpr const char* kDefaultModel = "QVR-27inch-Portrait";

}  // namespace

// Loading has to come first, since both getters read what the manager holds. The selection then
// falls back in steps: kDefaultModel, a preset stored under "None", and last the placeholder. A
// file holding only "A" and "B" therefore starts with the placeholder, not with "A".
void ProcessWindow::_adopt_loaded_presets() {
    config_manager.load_configuration();
    sizes_for_dropdown = config_manager.get_sizes_for_dropdown();
    all_size_data = config_manager.get_all_size_data();
    const std::string default_model = all_size_data.contains(kDefaultModel) ? kDefaultModel : "None";
    selected_model_data = all_size_data.contains(default_model) ? all_size_data[default_model] : window_support::placeholder_model();
    // The name comes from the preset's own "name" field rather than its key, and a preset without
    // that field is shown as "None".
    selected_model = selected_model_data.value("name", std::string("None"));
}

void ProcessWindow::_load_config_data_into_window() {
    try {
        _adopt_loaded_presets();
    } catch (const CodecMismatchError& e) {
        _handle_codec_mismatch(e);
    } catch (const program_exit::ProgramEnded&) {
        // ProgramEnded derives from std::runtime_error, so this clause must stay ahead of the
        // std::exception one. Otherwise a requested program end would be reported as a
        // configuration error.
        throw;
    } catch (const std::exception& e) {
        std::cerr << "CRITICAL ERROR: Configuration Error - " << e.what() << std::endl;
        print_traceback(std::cerr, "_load_config_data_into_window", e);
        QMessageBox::critical(this, "Configuration Error",
                              QString("A critical error occurred while loading configuration:\n\n") +
                                  QString::fromUtf8(e.what()) + "\n\nThe application will now exit.");
        // end_program does not return, so the window is not built further without presets.
        program_exit::end_program(0);
    }
}

void ProcessWindow::select_config_file() {
    const QString path = QFileDialog::getOpenFileName(this, "Select Config File", "config/",
                                                      "JSON Files (*.json);;All Files (*.*)", nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    // An empty path means that the dialog was cancelled, and the current presets stay.
    if (path.isEmpty()) return;
    reload_config_file(path.toStdString());
}

// The new file is loaded and checked in a separate manager before any member changes, so a file
// that cannot be read or holds no presets is rejected with the current presets still in place.
void ProcessWindow::reload_config_file(const std::string& new_config_path) {
    // A running worker blocks the reload, so presets do not change under a batch. A null
    // worker_thread counts as not running.
    if (worker_thread && worker_thread->isRunning()) {
        QMessageBox::warning(this, "Encoding In Progress",
                             "Cannot reload config while encoding. Please wait or cancel current operation.");
        return;
    }
    const std::string old_config_name = config_file_name;
    const std::vector<std::string> old_sizes = sizes_for_dropdown;
    const nlohmann::ordered_json old_data = all_size_data;
    // A copy is needed because the name is passed on by reference while the selection is being
    // rebuilt.
    const std::string old_selected = selected_model;
    try {
        const std::string new_config_name = window_support::final_component(new_config_path);
        // The loader is given the chosen file itself, so a file from any folder loads.
        std::error_code ec;
        std::string chosen = std::filesystem::absolute(new_config_path, ec).string();
        // If the absolute path cannot be formed, the path is used as it was given.
        if (ec) chosen = new_config_path;
        ConfigManager temp_manager(chosen);
        temp_manager.load_configuration();
        std::vector<std::string> new_sizes = temp_manager.get_sizes_for_dropdown();
        nlohmann::ordered_json new_data = temp_manager.get_all_size_data();
        // Thrown before the members are replaced, so an empty preset list takes the same route as
        // a load failure.
        if (new_sizes.empty()) throw std::runtime_error("No presets found in the selected config file.");
        config_file_name = new_config_name;
        config_manager = std::move(temp_manager);
        sizes_for_dropdown = std::move(new_sizes);
        all_size_data = std::move(new_data);
        // Has to follow the assignments above, because it fills the dropdown from
        // sizes_for_dropdown and looks names up in all_size_data.
        _reload_ui_from_config(old_selected);
        QMessageBox::information(this, "Config Reloaded",
                                 QString("Configuration reloaded successfully.\n\nConfig file: ") +
                                     qs(config_file_name) + "\nPresets found: " +
                                     QString::number(sizes_for_dropdown.size()));
    } catch (const std::exception& e) {
        config_file_name = old_config_name;
        sizes_for_dropdown = old_sizes;
        all_size_data = old_data;
        std::cerr << "ERROR: Config Reload Failed - " << e.what() << std::endl;
        print_traceback(std::cerr, "reload_config_file", e);
        QMessageBox::critical(this, "Config Reload Failed",
                              QString("Failed to reload configuration:\n") + QString::fromUtf8(e.what()) +
                                  "\n\nPrevious configuration has been restored.");
    }
}

void ProcessWindow::_reload_ui_from_config(const std::string& previous_model) {
    // Clearing and refilling the box changes its current index, which would otherwise signal
    // selections of half-built lists. The earlier blocking state is kept so that it can be put
    // back, even if signals were already blocked.
    const bool was_blocked = size_dropdown->blockSignals(true);
    size_dropdown->clear();
    for (const auto& name : sizes_for_dropdown) size_dropdown->addItem(qs(name));
    // Gives the first position of a name, or 0 when the list lacks it. With the list A, B, C, the
    // name "C" gives 2 and "X" gives 0.
    auto first_index = [this](const std::string& name) {
        for (std::size_t i = 0; i < sizes_for_dropdown.size(); ++i)
            if (sizes_for_dropdown[i] == name) return static_cast<int>(i);
        return 0;
    };
    int index = 0;
    // The check uses all_size_data but the position comes from sizes_for_dropdown, so a model
    // present only in the data selects the first entry.
    if (!previous_model.empty() && all_size_data.contains(previous_model)) {
        index = first_index(previous_model);
    } else if (all_size_data.contains(kDefaultModel)) {
        index = first_index(kDefaultModel);
    }
    size_dropdown->setCurrentIndex(index);
    config_file_label->setText(qs(config_file_name));
    size_dropdown->blockSignals(was_blocked);
    // Called directly because the index was set while signals were blocked. It also runs when the
    // index is the same as before, since the preset behind it may have changed.
    on_model_selected(size_dropdown->currentIndex());
}

}  // namespace qvr
