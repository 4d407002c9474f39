/*
 * Downloads an FFmpeg build on a worker thread behind a modal dialog, and offers a small window
 * that opens that dialog. start_download does every check that can fail before it creates a
 * running thread; after that the worker reports back through signals delivered on the GUI thread.
 * The worker's end stops its thread, and the thread's end calls on_process_finished, the one place
 * where a started run is closed off and the dialog is either accepted or made ready again. The
 * running_ flag ties this together: while it is set, a second start and closing are refused, and
 * the destructor has to stop and wait.
 */
#include "gui/legacy_download_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "platform/host.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/strategies.h"

namespace qvr {

namespace {

std::string upper_mode(FFmpegMode m) { return m == FFmpegMode::GPL ? "GPL" : "LGPL"; }

}  // namespace

// With auto_start the licence text is not created, so info_label stays null and must be tested
// before use. The start button exists in both cases, because set_ready_buttons and start_download
// use it without a test.
DownloaderDialog::DownloaderDialog(QWidget* parent, FFmpegMode m, bool auto_start) : QDialog(parent), mode(m) {
    const QString mode_name = QString::fromStdString(upper_mode(mode));
    setWindowTitle("Download FFmpeg - " + mode_name + " Build");
    setMinimumWidth(500);
    _was_successful = false;

    if (!auto_start) {
        info_label = new QLabel(_get_license_info_text());
        info_label->setWordWrap(true);
        info_label->setStyleSheet("padding: 10px; background-color: #f0f0f0; border-radius: 5px;");
    }
    status_label = new QLabel("Ready to download " + mode_name + " FFmpeg");
    // No range is set, so Qt's default of 0 to 100 applies, which fits the percentages the worker
    // emits.
    progress_bar = new QProgressBar();
    // Owned by the dialog also when the layout does not show them (auto-start).
    start_button = new QPushButton("Start Download", this);
    cancel_button = new QPushButton("Cancel", this);
    close_button = new QPushButton("Close", this);
    cancel_button->setEnabled(false);
    // QDialog::reject is virtual, so this connection reaches the override below and a click is
    // refused during a run.
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QVBoxLayout();
    if (info_label) {
        layout->addWidget(info_label);
        layout->addSpacing(10);
    }
    layout->addWidget(status_label);
    layout->addWidget(progress_bar);
    if (!auto_start) layout->addWidget(start_button);
    layout->addWidget(cancel_button);
    layout->addWidget(close_button);
    // Setting the layout makes the dialog the parent of the labels and the bar, which were created
    // without one.
    setLayout(layout);

    connect(start_button, &QPushButton::clicked, this, &DownloaderDialog::start_download);
    if (auto_start) {
        start_button->hide();
        // The timer fires from the event loop, so the run starts after the constructor has
        // returned. Because the dialog is the context object, nothing is called if it is destroyed
        // within the 100 ms.
        QTimer::singleShot(100, this, &DownloaderDialog::start_download);
    }
}

DownloaderDialog::~DownloaderDialog() {
    // Never leave a worker thread running behind a destroyed dialog: ask it to stop and
    // wait for it. Its thread and worker delete themselves afterwards.
    if (running_ && thread) {
        // The stop has to be requested before the wait, otherwise the GUI thread would block for
        // the rest of the download.
        run_flag_.request_stop();
        // Without these disconnects, signals already on their way could call slots of a dialog
        // that is being torn down.
        thread->disconnect(this);
        if (worker) worker->disconnect(this);
        thread->wait();
    }
}

QString DownloaderDialog::_get_license_info_text() const {
    if (mode == FFmpegMode::GPL) {
        return "GPL Build (Optional)\n\nThis is an optional download that includes FFmpeg with x265 support for "
               "enhanced HEVC encoding performance.\n\nLicense: GNU General Public License v3.0 (GPL)\nThis component "
               "is optional and contains GPL-licensed code.\n\nSource code and build information will be saved to "
               "the ThirdParty folder.";
    }
    return "LGPL Build (Default)\n\nThis is the default FFmpeg build included with QVREncoder. It includes standard "
           "codecs for all supported formats.\n\nLicense: GNU Lesser General Public License v2.1 (LGPL)\n\nSource code "
           "and build information will be saved to the ThirdParty folder.";
}

// Button state between runs, used after a refused start and after a run without success. A
// successful run closes the dialog instead.
void DownloaderDialog::set_ready_buttons() {
    start_button->setEnabled(true);
    cancel_button->setEnabled(false);
    close_button->setEnabled(true);
}

// Prepares and starts one run. Thread and worker sit in unique_ptrs until all checks have passed,
// so each early return frees them and leaves running_ false, which keeps the dialog closable.
void DownloaderDialog::start_download() {
    // A second start would overwrite the thread and worker pointers of the run that is under way.
    if (running_) return;
    _was_successful = false;
    last_error_.clear();
    start_button->setEnabled(false);
    cancel_button->setEnabled(true);
    close_button->setEnabled(false);
    progress_bar->setValue(0);

    const std::string mode_name = upper_mode(mode);
    std::unique_ptr<QThread> new_thread = std::make_unique<QThread>();
    std::unique_ptr<FFmpegDownloaderWorker> new_worker;
    try {
        const FFmpegBuildInfo build_info = ffmpegdl::get_build_info(mode);
        const std::string system = host().system;
        std::vector<std::string> download_urls{build_info.download_url};
        // A table entry for this system may list several archives; that list then replaces the
        // single address, and the worker needs all of them for one build.
        if (system == "Darwin") {
            const auto pit = ffmpegdl::FFMPEG_BUILDS.find(system);
            if (pit != ffmpegdl::FFMPEG_BUILDS.end()) {
                const auto mit = pit->second.find(mode);
                if (mit != pit->second.end() && mit->second.contains("download_urls")) {
                    download_urls = mit->second["download_urls"].get<std::vector<std::string>>();
                }
            }
        }
        // Matches only a list holding the local-build marker and nothing else. The marker in a
        // longer list is handled by the worker's _download_file.
        if (download_urls == std::vector<std::string>{ffmpegdl::LOCAL_BUILD}) {
            std::string build_script = "tests/build-lgpl-ffmpeg-<platform>.sh";
            const auto pit = ffmpegdl::FFMPEG_BUILDS.find(system);
            if (pit != ffmpegdl::FFMPEG_BUILDS.end()) {
                const auto mit = pit->second.find(mode);
                if (mit != pit->second.end() && mit->second.contains("build_script") &&
                    mit->second["build_script"].is_string()) {
                    build_script = mit->second["build_script"].get<std::string>();
                }
            }
            status_label->setText(QString::fromStdString(
                mode_name + " FFmpeg for " + system +
                " requires building from source.\n\nThis build includes libkvazaar HEVC encoder for LGPL "
                "compliance.\n\nBuild script: " +
                build_script +
                "\n\nPlease run the build script from the tests/ directory, or use GPL mode for pre-built binaries."));
            set_ready_buttons();
            return;
        }
        // The build goes where the platform strategy installs FFmpeg.
        const std::string extract_path = ffmpegdl::_get_platform_strategy()->get_target_directory();
        // No save path is given, so the worker creates a temporary file for each archive.
        new_worker = std::make_unique<FFmpegDownloaderWorker>(download_urls, mode, std::nullopt, extract_path);
    } catch (const std::exception& e) {
        status_label->setText(QString::fromStdString(std::string("Error: ") + e.what()));
        set_ready_buttons();
        return;
    }

    // From here the deleteLater connections below own both objects, and the QPointer members turn
    // null once they are gone.
    thread = new_thread.release();
    worker = new_worker.release();
    run_flag_ = worker->running_flag();
    // Moving the worker makes its run slot execute on the new thread when started fires. Qt allows
    // this only for an object without a parent, which the worker's constructor ensures.
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &FFmpegDownloaderWorker::run);
    connect(worker, &FFmpegDownloaderWorker::progress, progress_bar, &QProgressBar::setValue);
    connect(worker, &FFmpegDownloaderWorker::status_update, status_label, &QLabel::setText);
    connect(worker, &FFmpegDownloaderWorker::error, this, &DownloaderDialog::on_error);
    connect(worker, &FFmpegDownloaderWorker::success, this, &DownloaderDialog::on_success);
    // Called on the worker's thread, so the thread ends even while the GUI thread waits for it.
    connect(worker, &FFmpegDownloaderWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    // The deletion still happens although quit was called just before: QThread handles pending
    // deferred deletions as it ends.
    connect(worker, &FFmpegDownloaderWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Signals queued to the same receiver arrive in order, so on_success or on_error has already
    // run when this slot is called.
    connect(thread, &QThread::finished, this, &DownloaderDialog::on_process_finished);
    StopSource flag = run_flag_;
    // The connection is kept so that it can be removed after the run; otherwise each retry would
    // add another handler to the button.
    cancel_connection_ = connect(cancel_button, &QPushButton::clicked, this, [flag]() mutable { flag.request_stop(); });
    running_ = true;
    thread->start();
}

// Only records the result. The dialog is accepted later, when the thread has ended.
void DownloaderDialog::on_success() { _was_successful = true; }

void DownloaderDialog::on_error(const QString& message) {
    // Kept because the worker sends a closing status afterwards that overwrites the label. For
    // example, "Error: Download failed: ..." is replaced by "Process finished." until
    // on_process_finished puts the error back.
    last_error_ = message;
    status_label->setText("Error: " + message);
}

void DownloaderDialog::on_process_finished() {
    running_ = false;
    disconnect(cancel_connection_);
    // Drops this run's stop state; a stop requested on the empty source has no effect.
    run_flag_ = StopSource(std::nostopstate);
    if (_was_successful) {
        accept();
        std::cout << "Successful" << std::endl;
        return;
    }
    std::cout << "Not Successful" << std::endl;
    set_ready_buttons();
    if (!last_error_.isEmpty()) status_label->setText("Error: " + last_error_);
}

// After Cancel the dialog therefore stays open until the worker has noticed the stop and its
// thread has ended.
void DownloaderDialog::reject() {
    if (running_) return;
    QDialog::reject();
}

// --- stand-alone window ------------------------------------------------------------------

MainWindow::MainWindow() : QMainWindow(nullptr) {
    setWindowTitle("Main Application");
    setGeometry(100, 100, 300, 100);
    download_button = new QPushButton("Download FFmpeg");
    connect(download_button, &QPushButton::clicked, this, &MainWindow::open_downloader_dialog);
    auto* central = new QWidget();
    auto* layout = new QVBoxLayout(central);
    layout->addWidget(download_button);
    setCentralWidget(central);
}

void MainWindow::open_downloader_dialog() {
    DownloaderDialog dialog(this);
    // exec runs its own event loop, which delivers the worker's queued signals. Accepted is
    // returned only after a successful run; a failed or cancelled one leaves the dialog open until
    // the user closes it.
    if (dialog.exec() == QDialog::Accepted) {
        std::cout << "Downloader finished successfully." << std::endl;
    } else {
        std::cout << "Downloader was closed, cancelled, or failed." << std::endl;
    }
}

}  // namespace qvr
