// ProcessWindow: the FFmpeg prompts. A codec mismatch of the start-up presets load is
// settled through the mode-switch dialog (or the program ends), a missing FFmpeg is
// announced once the window is shown, and the panel's "Switch FFmpeg Mode" button
// installs FFmpeg or switches to the other build.
#include <QMessageBox>
#include <QPushButton>

#include <iostream>

#include "gui/options_panel.h"
#include "platform/host.h"
#include "platform/utils.h"
#include "provisioning/executables.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/mode_detect.h"
#include "provisioning/strategies.h"
#include "window/mode_switch_hook.h"
#include "window/process_window.h"
#include "window/program_exit.h"
#include "window/window_support.h"

namespace qvr {

using window_support::print_traceback;
using window_support::qs;

// Returns normally only after the needed build is in place and the presets have loaded; refusing,
// a failed fix and a failed reload each lead to end_program. The code after those calls relies on
// end_program not coming back.
void ProcessWindow::_handle_codec_mismatch(const CodecMismatchError& error) {
    QMessageBox box(this);
    box.setWindowTitle("FFmpeg Mode Mismatch");
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromUtf8(error.what()));
    QString action_text;
    // Only the LGPL build can come from a local backup; the GPL build is described as a download.
    // This choice affects the wording alone, as _fix_ffmpeg_mode looks for the backup again
    // itself.
    if (error.mode_needed == FFmpegMode::LGPL) {
        // The backup is looked for where the fix would restore it: the FFmpeg directory.
        if (ffmpegdl::check_lgpl_backup_exists(utils::get_ffmpeg_path())) {
            action_text = "Restore LGPL";
            box.setInformativeText("LGPL backup is available and will be restored.");
        } else {
            action_text = "Download LGPL";
            box.setInformativeText("LGPL FFmpeg will be downloaded and installed.");
        }
    } else {
        action_text = "Download GPL";
        box.setInformativeText("GPL FFmpeg will be downloaded and installed.");
    }
    QPushButton* action = box.addButton(action_text, QMessageBox::AcceptRole);
    box.addButton("Cancel", QMessageBox::RejectRole);
    box.exec();
    // Compared with the accept button only, so closing the box in another way counts as a refusal
    // too.
    if (box.clickedButton() != action) program_exit::end_program(0);

    // False covers both a mode-switch dialog that did not succeed and an exception that was caught
    // and printed there.
    if (!_fix_ffmpeg_mode(error.mode_needed)) {
        QMessageBox::critical(this, "Error", "Failed to fix FFmpeg mode.\n\nThe application will now exit.");
        program_exit::end_program(0);
    }
    try {
        // Repeats the preset load now that the build has changed. A standard exception here is
        // shown and ends the program; the user is not asked to switch a second time.
        _adopt_loaded_presets();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error",
                              QString("Failed to load configuration after fix:\n\n") + QString::fromUtf8(e.what()) +
                                  "\n\nThe application will now exit.");
        program_exit::end_program(0);
    }
}

// Runs the mode-switch dialog and then repairs the permissions of the executables. Returns true
// only when both steps went through; standard exceptions are printed with a trace and become
// false, so the caller decides what follows.
bool ProcessWindow::_fix_ffmpeg_mode(FFmpegMode needed_mode) {
    try {
        const std::string current_dir = utils::get_ffmpeg_path();
        const bool has_backup = ffmpegdl::check_lgpl_backup_exists(current_dir);
        // Leaves before the permissions are touched when the dialog reports no success.
        if (!mode_switch_hook::run_mode_switch_dialog(this, needed_mode, has_backup)) return false;
        auto strategy = ffmpegdl::_get_platform_strategy();
        // The permissions are set in the directory the platform strategy names as its target,
        // which is asked for separately from the current FFmpeg directory used for the backup
        // check.
        const std::string target_dir = strategy->get_target_directory();
        ffmpegdl::fix_ffmpeg_executables_permissions(target_dir);
        return true;
    } catch (const program_exit::ProgramEnded&) {
        // A request to end the program can surface while the dialog is open. It has to pass
        // through unchanged; turned into false, it would be shown to the user as a failed fix.
        throw;
    } catch (const std::exception& e) {
        std::cout << "Error fixing FFmpeg mode: " << e.what() << std::endl;
        print_traceback(std::cerr, "_fix_ffmpeg_mode", e);
        return false;
    }
}

// Leaves the user two ways on: the advanced panel, where FFmpeg can be installed, or the end of
// the program. It returns only in the first case, and FFmpeg is still missing at that point.
void ProcessWindow::show_ffmpeg_missing_error() {
    QMessageBox box(this);
    box.setWindowTitle("FFmpeg Not Found");
    box.setIcon(QMessageBox::Critical);
    box.setText("FFmpeg is required but not installed");
    box.setInformativeText(
        "FFmpeg is required to process videos.\n\n"
        "To download and install FFmpeg:\n"
        "1. Click 'Open Advanced Settings' below\n"
        "2. Go to the 'FFmpeg Info' tab\n"
        "3. Click the download button to install LGPL FFmpeg\n\n"
        "Note: You must be in LGPL mode to use this application.\n"
        "If download fails, the application cannot function.");
    QPushButton* open_settings = box.addButton("Open Advanced Settings", QMessageBox::AcceptRole);
    box.addButton("Exit", QMessageBox::RejectRole);
    // Makes the Enter key open the settings and not exit.
    box.setDefaultButton(open_settings);
    box.exec();
    if (box.clickedButton() == open_settings) {
        // The button's checked state and the panel are set together, so that the next click on the
        // button toggles from the right state.
        adv_toggle_btn->setChecked(true);
        toggle_advanced_panel(true);
        return;
    }
    program_exit::end_program(0);
}

// Works in three steps: pick the target build, run the mode-switch dialog for it, then reload the
// presets and refresh the panel. Leaving either of the first two steps without a choice or a
// success changes nothing in this window.
void ProcessWindow::show_ffmpeg_download_dialog() {
    const std::optional<FFmpegMode> current_mode = ffmpegdl::check_current_mode();
    std::optional<FFmpegMode> target_mode;
    // Stays false when no current mode is detected; the backup is looked for only when switching
    // away from an installed build.
    bool has_backup = false;
    if (!current_mode) {
        // A compiled macOS application is described as already containing the LGPL build, so it is
        // offered only the GPL download. Elsewhere the user picks between the two builds.
        const bool is_macos_compiled = host().system == "Darwin" && utils::compiled();
        QMessageBox box(this);
        box.setIcon(QMessageBox::NoIcon);
        if (is_macos_compiled) {
            box.setWindowTitle("Download FFmpeg GPL");
            box.setText("Download GPL FFmpeg for enhanced encoding?");
            box.setInformativeText(QString::fromUtf8(
                "LGPL FFmpeg is already included with this application.\n\n"
                "You can optionally download GPL FFmpeg for:\n"
                "  • Enhanced HEVC encoding with x265 encoder\n"
                "  • Improved performance for HEVC content\n\n"
                "GPL is licensed under GPL v3.0 and subject to its terms."));
            QPushButton* gpl = box.addButton("Download GPL", QMessageBox::AcceptRole);
            box.addButton("Cancel", QMessageBox::RejectRole);
            box.exec();
            if (box.clickedButton() == gpl) target_mode = FFmpegMode::GPL;
        } else {
            box.setWindowTitle("Download FFmpeg");
            box.setText("Select FFmpeg build:");
            box.setInformativeText(QString::fromUtf8(
                "LGPL Build (Default)\n"
                "  • Standard codecs for all supported formats\n"
                "  • Licensed under LGPL v2.1\n"
                "  • Recommended for most users\n"
                "  • Can be used in proprietary software\n\n"
                "GPL Build (Optional)\n"
                "  • Enhanced HEVC encoding with x265 encoder\n"
                "  • Licensed under GPL v3.0\n"
                "  • Improved performance for HEVC content\n"
                "  • Subject to GPL license terms"));
            QPushButton* lgpl = box.addButton("Standard (LGPL)", QMessageBox::ActionRole);
            QPushButton* gpl = box.addButton("Enhanced (GPL)", QMessageBox::ActionRole);
            box.addButton(QMessageBox::Cancel);
            box.exec();
            // Cancel matches neither button and leaves target_mode empty, which the test below
            // takes as the end of the dialog.
            if (box.clickedButton() == lgpl) target_mode = FFmpegMode::LGPL;
            if (box.clickedButton() == gpl) target_mode = FFmpegMode::GPL;
        }
        if (!target_mode) return;
    } else {
        // With a build detected there is nothing to choose: LGPL goes to GPL, and GPL goes to
        // LGPL.
        target_mode = *current_mode == FFmpegMode::LGPL ? FFmpegMode::GPL : FFmpegMode::LGPL;
        has_backup = ffmpegdl::check_lgpl_backup_exists(utils::get_ffmpeg_path());
    }
    if (!mode_switch_hook::run_mode_switch_dialog(this, *target_mode, has_backup)) return;

    try {
        // The window keeps its own copies of the size data, so they are fetched again after the
        // reload. If the load throws, these copies keep their earlier values.
        config_manager.load_configuration();
        sizes_for_dropdown = config_manager.get_sizes_for_dropdown();
        all_size_data = config_manager.get_all_size_data();
        // When the selected model is not in the reloaded data, its earlier data stays in use; the
        // test keeps the lookup from running on a missing key.
        if (all_size_data.contains(selected_model)) selected_model_data = all_size_data[selected_model];
    } catch (const std::exception& e) {
        // The build has already been switched by now, so a failed reload is only printed, and the
        // panel below is still refreshed to show the new state.
        std::cout << "Warning: Failed to reload configuration after mode switch: " << e.what() << std::endl;
    }
    adv_panel->update_ffmpeg_info();
}

// Neither argument has an effect: the target build comes from the detected mode or from the user's
// choice in the dialog, and nothing starts without the mode-switch dialog.
void ProcessWindow::open_downloader_dialog(FFmpegMode mode, bool auto_start) {
    (void)mode;
    (void)auto_start;
    show_ffmpeg_download_dialog();
}

}  // namespace qvr
