/*
 * Confirms a change of FFmpeg build with the user, then runs it on a worker thread while the
 * dialog shows the progress. The action button leads to start_switch, which creates the worker,
 * connects its three signals and starts it. The worker passes status reports and one final result
 * back as signals, which the dialog's slots handle on the GUI thread. The flag running_ holds the
 * dialog open in between: it is set just before the thread starts and cleared by wait_for_worker,
 * once the thread has ended.
 */
#include "gui/mode_switch_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <iostream>

#include "platform/host.h"
#include "platform/utils.h"
#include "provisioning/executables.h"
#include "provisioning/strategies.h"
#include "provisioning/strategies_support.h"

namespace qvr {

namespace {

// Only GPL is tested, so a value that is neither mode also reads as "LGPL".
std::string upper_mode(FFmpegMode m) { return m == FFmpegMode::GPL ? "GPL" : "LGPL"; }

// The target's text form for the message of a value that is neither mode.
std::string target_text(FFmpegMode m) {
    // mode_text is asked only for the two known modes; another value is shown as its number, so a
    // mode with the value 7 gives "7".
    if (m == FFmpegMode::GPL || m == FFmpegMode::LGPL) return mode_text(m);
    return std::to_string(static_cast<int>(m));
}

const char* const kGplMacText =
    "Currently using: Bundled LGPL mode\n\nDownload GPL mode?\n\nGPL Mode:\n"
    "  \u2022 Enhanced HEVC encoding with x265 encoder\n  \u2022 Licensed under GPL v3.0\n"
    "  \u2022 Improved performance for HEVC content\n  \u2022 Subject to GPL license terms\n\n"
    "The bundled LGPL will remain available for switching back.";
const char* const kGplText =
    "Currently using: LGPL mode\n\nSwitch to GPL mode?\n\nGPL Mode:\n"
    "  \u2022 Enhanced HEVC encoding with x265 encoder\n  \u2022 Licensed under GPL v3.0\n"
    "  \u2022 Improved performance for HEVC content\n  \u2022 Subject to GPL license terms\n\n"
    "Your current LGPL installation will be backed up.";
const char* const kLgplMacText =
    "Currently using: GPL mode\n\nSwitch back to bundled LGPL mode?\n\nLGPL Mode:\n"
    "  \u2022 Standard codecs for all supported formats\n  \u2022 Licensed under LGPL v2.1\n"
    "  \u2022 Can be used in proprietary software\n  \u2022 Included with this application\n\n"
    "GPL files will be removed.";
// This text and the next differ in what they promise, and has_backup alone picks between them. The
// flag is not passed to the worker, so the creator of the dialog must give a value that matches
// what the switch will find.
const char* const kLgplRestoreText =
    "Currently using: GPL mode\n\nSwitch back to LGPL mode?\n\nLGPL Mode:\n"
    "  \u2022 Standard codecs for all supported formats\n  \u2022 Licensed under LGPL v2.1\n"
    "  \u2022 Can be used in proprietary software\n\nYour LGPL backup will be restored.";
const char* const kLgplDownloadText =
    "Currently using: GPL mode\n\nSwitch back to LGPL mode?\n\nLGPL Mode:\n"
    "  \u2022 Standard codecs for all supported formats\n  \u2022 Licensed under LGPL v2.1\n"
    "  \u2022 Can be used in proprietary software\n\nLGPL FFmpeg will be downloaded and installed.";

}  // namespace

// --- worker ---------------------------------------------------------------------------

ModeSwitchWorker::ModeSwitchWorker(FFmpegMode mode) : QThread(nullptr), target_mode(mode) {}

// An empty operation is accepted: run() then falls back to the guided switch for the mode.
ModeSwitchWorker::ModeSwitchWorker(FFmpegMode mode, SwitchOperation operation)
    : QThread(nullptr), target_mode(mode), operation_(std::move(operation)) {}

// For a worker that was never started or has already ended, the wait returns at once; otherwise
// the destroying thread blocks until run() returns.
ModeSwitchWorker::~ModeSwitchWorker() {
    // A running thread object must never be destroyed.
    wait();
}

void ModeSwitchWorker::run() {
    // An exception that left run() would end the whole program, so both handlers turn it into
    // error_signal. The dialog needs that signal as well: without a final one it would stay
    // locked.
    try {
        // The observer lives on the stack of run(), so an operation may use it only until it
        // returns. Its status() merely emits a signal and touches no widget, because it is called
        // away from the GUI thread.
        struct Observer : OperationObserver {
            ModeSwitchWorker* worker;
            void status(int percent, const std::string& text) override {
                emit worker->progress_signal(percent, QString::fromStdString(text));
            }
        } observer;
        observer.worker = this;
        ffmpegdl::SwitchResult result;
        // A supplied operation takes precedence over the mode, which is then not examined at all.
        if (operation_) {
            result = operation_(observer);
        } else if (target_mode == FFmpegMode::GPL) {
            result = ffmpegdl::switch_to_gpl(observer);
        } else if (target_mode == FFmpegMode::LGPL) {
            result = ffmpegdl::switch_to_lgpl(observer);
        } else {
            // An unknown mode becomes an ordinary failed result and so takes the same path to
            // error_signal as a switch that failed.
            result = {false, "Invalid target mode: " + target_text(target_mode)};
        }
        if (result.first) {
            emit success_signal(QString::fromStdString(result.second));
        } else {
            emit error_signal(QString::fromStdString(result.second));
        }
    } catch (const std::exception& e) {
        const std::string message = std::string("Unexpected error during mode switch: ") + e.what();
        ffmpegdl::print_traceback(e, "ModeSwitchWorker.run");
        emit error_signal(QString::fromStdString(message));
    } catch (...) {
        emit error_signal("Unexpected error during mode switch: unknown error");
    }
}

// --- dialog ---------------------------------------------------------------------------

FFmpegModeSwitchDialog::FFmpegModeSwitchDialog(QWidget* parent, FFmpegMode mode, bool backup)
    : QDialog(parent),
      target_mode(mode),
      has_backup(backup),
      is_macos_compiled(host().system == "Darwin" && utils::compiled()) {
    setWindowTitle("Switch FFmpeg Mode");
    setMinimumWidth(500);
    setModal(true);

    // The layout is installed before it is filled, so each widget added to it becomes a child of
    // the dialog. Qt deletes the children with the dialog, which is why the raw pointers are never
    // deleted here.
    layout = new QVBoxLayout();
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    setLayout(layout);

    info_label = new QLabel();
    info_label->setWordWrap(true);
    layout->addWidget(info_label);

    status_label = new QLabel();
    status_label->setWordWrap(true);
    status_label->setVisible(false);
    layout->addWidget(status_label);

    progress_bar = new QProgressBar();
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setMinimumHeight(25);
    progress_bar->setVisible(false);
    layout->addWidget(progress_bar);

    layout->addSpacing(10);

    button_layout = new QHBoxLayout();
    QString action_text;
    // The bundled case is tested before the backup: on a compiled macOS build the label is "Switch
    // to Bundled LGPL" even when has_backup is true. _set_confirmation_text tests in the same
    // order, so the button and the text agree.
    if (target_mode == FFmpegMode::LGPL && is_macos_compiled) {
        action_text = "Switch to Bundled LGPL";
    } else if (target_mode == FFmpegMode::LGPL && has_backup) {
        action_text = "Restore LGPL";
    } else if (target_mode == FFmpegMode::LGPL) {
        action_text = "Download LGPL";
    } else {
        action_text = "Switch to GPL";
    }
    action_button = new QPushButton(action_text);
    connect(action_button, &QPushButton::clicked, this, &FFmpegModeSwitchDialog::start_switch);
    button_layout->addWidget(action_button);
    cancel_button = new QPushButton("Cancel");
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    button_layout->addWidget(cancel_button);
    layout->addLayout(button_layout);

    // Comes after the widgets are built, since it writes to info_label.
    _set_confirmation_text();
}

FFmpegModeSwitchDialog::~FFmpegModeSwitchDialog() {
    // The worker's destructor waits for its thread; its queued signals to this dialog
    // are dropped with the dialog.
    if (worker) worker->disconnect(this);
}

void FFmpegModeSwitchDialog::_set_confirmation_text() {
    const char* text = nullptr;
    if (target_mode == FFmpegMode::GPL) {
        text = is_macos_compiled ? kGplMacText : kGplText;
    } else if (is_macos_compiled) {
        text = kLgplMacText;
    } else {
        text = has_backup ? kLgplRestoreText : kLgplDownloadText;
    }
    // The texts hold bullet characters outside ASCII, so they are decoded explicitly as UTF-8.
    info_label->setText(QString::fromUtf8(text));
}

// Hiding the action button keeps the user from starting a second switch, which would replace the
// worker while it runs. The button is not shown again, so another attempt needs a new dialog.
void FFmpegModeSwitchDialog::start_switch() {
    info_label->setVisible(false);
    action_button->setVisible(false);
    cancel_button->setEnabled(false);
    progress_bar->setVisible(true);
    status_label->setVisible(true);
    status_label->setText(QString::fromStdString("Switching to " + upper_mode(target_mode) + " mode..."));
    _start_mode_switch();
}

// Virtual, so that a subclass can supply a worker with an operation of its own; the signals are
// connected by the caller.
std::unique_ptr<ModeSwitchWorker> FFmpegModeSwitchDialog::make_worker() {
    return std::make_unique<ModeSwitchWorker>(target_mode);
}

void FFmpegModeSwitchDialog::_start_mode_switch() {
    try {
        worker = make_worker();
        // The signals are connected before the thread starts, so that no early report is lost.
        // They are emitted on the worker's thread while the dialog lives on the GUI thread, so Qt
        // queues them and the slots may change widgets.
        connect(worker.get(), &ModeSwitchWorker::progress_signal, this, &FFmpegModeSwitchDialog::_on_progress);
        connect(worker.get(), &ModeSwitchWorker::success_signal, this, &FFmpegModeSwitchDialog::_on_success);
        connect(worker.get(), &ModeSwitchWorker::error_signal, this, &FFmpegModeSwitchDialog::_on_error);
        running_ = true;
        worker->start();
    } catch (const std::exception& e) {
        // No final signal will arrive after a failed start, so the dialog is unlocked here;
        // otherwise reject() would go on refusing to close it.
        running_ = false;
        status_label->setText(QString::fromStdString(std::string("Error: ") + e.what()));
        cancel_button->setEnabled(true);
    }
}

// A status that contains a web address is replaced by a short line, such as "Downloading GPL
// FFmpeg..." for the GPL target, which keeps long addresses out of the label. The percentage is
// shown in either case.
void FFmpegModeSwitchDialog::_on_progress(int percentage, const QString& status_message) {
    progress_bar->setValue(percentage);
    if (status_message.contains("https://") || status_message.contains("http://")) {
        status_label->setText(QString::fromStdString("Downloading " + upper_mode(target_mode) + " FFmpeg..."));
    } else {
        status_label->setText(status_message);
    }
}

// Called from the slots of the final signals. The thread emits those as its last act, so the wait
// is short, and running_ is cleared only when the thread has really ended.
void FFmpegModeSwitchDialog::wait_for_worker() {
    if (worker) worker->wait();
    running_ = false;
}

// The message goes unused, because the dialog closes with the accepted result, which is how the
// caller learns of the success. A failure while setting permissions is printed and does not change
// that result.
void FFmpegModeSwitchDialog::_on_success(const QString&) {
    try {
        const std::unique_ptr<FFmpegSwitchStrategy> strategy = ffmpegdl::_get_platform_strategy();
        ffmpegdl::fix_ffmpeg_executables_permissions(strategy->get_target_directory());
    } catch (const std::exception& e) {
        // The switch itself succeeded; the executables keep the permissions it gave them.
        std::cout << "Error making the FFmpeg executables runnable: " << e.what() << std::endl;
    }
    wait_for_worker();
    accept();
}

void FFmpegModeSwitchDialog::_on_error(const QString& error_message) {
    // The wait precedes the enabling of Cancel, so by the time the user can close the dialog the
    // thread has ended and reject() lets the close through.
    wait_for_worker();
    status_label->setText("Error: " + error_message);
    progress_bar->setValue(0);
    cancel_button->setEnabled(true);
}

void FFmpegModeSwitchDialog::reject() {
    if (running_) return;
    QDialog::reject();
}

}  // namespace qvr
