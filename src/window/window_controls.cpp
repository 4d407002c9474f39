// ProcessWindow: keyboard shortcuts, enabling the controls around a batch, and showing
// the output folder in the platform's file manager.
#include <QComboBox>
#include <QCheckBox>
#include <QDesktopServices>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QUrl>

#include <filesystem>

#include "gui/options_panel.h"
#include "platform/forced_exit.h"
#include "platform/host.h"
#include "toolchain/process.h"
#include "window/process_window.h"

namespace qvr {

// Each QShortcut has the window as parent, so Qt deletes it with the window. The start and cancel
// keys go through the wrappers below because a shortcut belongs to the window and does not look at
// a button's enabled state.
void ProcessWindow::setup_keyboard_shortcuts() {
    open_shortcut = new QShortcut(QKeySequence(QKeySequence::Open), this);
    connect(open_shortcut, &QShortcut::activated, this, [this] { select_input_file(); });
    start_shortcut = new QShortcut(QKeySequence("Ctrl+Return"), this);
    connect(start_shortcut, &QShortcut::activated, this, [this] { _shortcut_start_process(); });
    cancel_shortcut = new QShortcut(QKeySequence("Esc"), this);
    connect(cancel_shortcut, &QShortcut::activated, this, [this] { _shortcut_cancel_process(); });
    advanced_shortcut = new QShortcut(QKeySequence("Ctrl+,"), this);
    // click() does nothing on a disabled button, so this key is inert while
    // enable_ui_elements(false) is in force.
    connect(advanced_shortcut, &QShortcut::activated, this, [this] { adv_toggle_btn->click(); });
}

void ProcessWindow::_shortcut_start_process() {
    if (start_button->isEnabled()) start_process();
}

void ProcessWindow::_shortcut_cancel_process() {
    if (cancel_button->isEnabled()) cancel_process();
}

// True is the idle state and false the running one. Cancel is set to the opposite of the group
// that holds Start, so the two shortcut wrappers, which test these buttons, follow the same state.
void ProcessWindow::enable_ui_elements(bool enable) {
    QWidget* const group[] = {size_dropdown,       input_file_edit,   output_folder_edit,  rotation_disable_checkbox,
                              config_browse_button, flipped_checkbox, fps30_checkbox,      input_mode_combo,
                              adv_toggle_btn,       adv_panel,         input_browse_button, output_browse_button,
                              start_button};
    for (QWidget* w : group) {
        // Null entries in the group are skipped, while cancel_button below has to exist.
        if (w) w->setEnabled(enable);
    }
    cancel_button->setEnabled(!enable);
}

void ProcessWindow::open_output_folder() {
    namespace fs = std::filesystem;
    if (output_folder_path.empty()) {
        QMessageBox::warning(this, "No Output Folder", "No output folder has been set.");
        return;
    }
    std::error_code ec;
    // The error_code overload reports a failed query as false instead of throwing. This check
    // stands outside the try block, so a folder that cannot be examined also ends in the warning.
    if (!fs::is_directory(output_folder_path, ec)) {
        QMessageBox::warning(this, "Folder Not Found",
                             QString("Output folder does not exist:\n") + QString::fromStdString(output_folder_path));
        return;
    }
    try {
        const std::string system = host().system;
        if (system == "Windows") {
            // openUrl signals failure by its return value. Throwing here brings it to the same
            // error dialog as a failed spawn.
            if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(output_folder_path))))
                throw std::runtime_error("the shell could not open the folder");
        } else {
            ProcessOptions opts;
            // The folder is an argv element of its own, separate from the opener's name.
            opts.argv = {system == "Darwin" ? "open" : "xdg-open", output_folder_path};
            opts.stdin_mode = Stdio::Null;
            // Started and left alone: the opener is no FFmpeg process and is not waited for,
            // nor is it killed when the program has to end by force.
            forced_exit::forget_child(Process::spawn(opts)->pid());
        }
    } catch (const std::exception& e) {
        QMessageBox::warning(this, "Error", QString("Failed to open output folder:\n") + QString::fromUtf8(e.what()));
    }
}

}  // namespace qvr
