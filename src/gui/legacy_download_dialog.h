#pragma once
// The older FFmpeg download dialog, which drives the legacy download worker on a thread
// of its own, and the small stand-alone window that opens it.

#include <QDialog>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include "gui/legacy_downloader.h"
#include "toolchain/ffmpeg_mode.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QThread;

namespace qvr {

class DownloaderDialog : public QDialog {
    Q_OBJECT
public:
    explicit DownloaderDialog(QWidget* parent = nullptr, FFmpegMode mode = FFmpegMode::LGPL, bool auto_start = false);
    ~DownloaderDialog() override;

    const FFmpegMode mode;
    bool _was_successful = false;
    QLabel* info_label = nullptr;  // none with auto_start
    QLabel* status_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* close_button = nullptr;
    // The thread and worker of the current run; they delete themselves when it ends.
    QPointer<QThread> thread;
    QPointer<FFmpegDownloaderWorker> worker;

    QString _get_license_info_text() const;
    // True from a start that passed its checks until the worker's thread has ended.
    bool download_running() const { return running_; }

public slots:
    void start_download();
    void on_success();
    void on_error(const QString& message);
    void on_process_finished();
    // Closing (Esc, the window's close control) is refused while a run is under way.
    void reject() override;

private:
    void set_ready_buttons();

    bool running_ = false;
    // The stop of the current run's worker, which Cancel requests; it outlives the
    // worker, so Cancel never reaches a worker that has deleted itself.
    StopSource run_flag_;
    QMetaObject::Connection cancel_connection_;
    // The last error text of the current run.
    QString last_error_;
};

// The stand-alone window of the older download path: one button that opens the
// download dialog for the LGPL build and reports its outcome on standard output.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();

    QPushButton* download_button = nullptr;

public slots:
    void open_downloader_dialog();
};

}  // namespace qvr
