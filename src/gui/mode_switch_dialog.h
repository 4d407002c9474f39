#pragma once
// The modal dialog through which the program installs, restores or switches the FFmpeg
// build mode, and the thread that runs the guided switch of provisioning behind it.

#include <QDialog>
#include <QThread>

#include <functional>
#include <memory>
#include <string>

#include "platform/operation.h"
#include "provisioning/mode_switch.h"
#include "toolchain/ffmpeg_mode.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace qvr {

// Runs one guided switch (ffmpegdl::switch_to_gpl / switch_to_lgpl) on its own thread
// and turns its status reports (the steps, and the download as it advances) into
// queued signals. Ends with exactly one of success_signal or error_signal, the last
// thing run() does. Cannot be cancelled.
class ModeSwitchWorker : public QThread {
    Q_OBJECT
public:
    // The switch the worker runs: reports to the observer, returns (success, message).
    using SwitchOperation = std::function<ffmpegdl::SwitchResult(OperationObserver&)>;

    // Runs the guided switch to target_mode.
    explicit ModeSwitchWorker(FFmpegMode target_mode);
    // Runs `operation` in place of the guided switch of target_mode.
    ModeSwitchWorker(FFmpegMode target_mode, SwitchOperation operation);
    ~ModeSwitchWorker() override;

    const FFmpegMode target_mode;

signals:
    void progress_signal(int percentage, const QString& status);
    void success_signal(const QString& message);
    void error_signal(const QString& message);

protected:
    void run() override;

private:
    SwitchOperation operation_;
};

class FFmpegModeSwitchDialog : public QDialog {
    Q_OBJECT
public:
    FFmpegModeSwitchDialog(QWidget* parent, FFmpegMode target_mode, bool has_backup = false);
    ~FFmpegModeSwitchDialog() override;

    const FFmpegMode target_mode;
    const bool has_backup;
    const bool is_macos_compiled;

    QVBoxLayout* layout = nullptr;
    QLabel* info_label = nullptr;
    QLabel* status_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QHBoxLayout* button_layout = nullptr;
    QPushButton* action_button = nullptr;
    QPushButton* cancel_button = nullptr;
    // The worker of the switch; absent until the switch starts.
    std::unique_ptr<ModeSwitchWorker> worker;

    // True from the action button's press until the worker's last signal was handled.
    bool switch_running() const { return running_; }

public slots:
    void start_switch();
    // Closing (Esc, the window's close control) is refused while the switch runs: the
    // worker cannot be stopped, and the result must not be reported before it ends.
    void reject() override;

protected:
    // Makes the worker for the switch; the dialog runs this one.
    virtual std::unique_ptr<ModeSwitchWorker> make_worker();

private slots:
    void _on_progress(int percentage, const QString& status_message);
    void _on_success(const QString& message);
    void _on_error(const QString& error_message);

private:
    void _set_confirmation_text();
    void _start_mode_switch();
    void wait_for_worker();

    bool running_ = false;
};

}  // namespace qvr
