#pragma once
// The older FFmpeg download worker: installs one build mode from a list of archive
// addresses on a thread of its own, with backup and restore of the locally built LGPL
// build, license files and a check that the installed build runs.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/operation.h"
#include "toolchain/ffmpeg_mode.h"

namespace qvr {

namespace ffmpegdl {
class TempDownloadFile;
}

class FFmpegDownloaderWorker : public QObject {
    Q_OBJECT
public:
    // extract_path unset: the install directory of the platform strategy. save_path
    // unset: every archive goes to a new uniquely named temporary file.
    explicit FFmpegDownloaderWorker(std::vector<std::string> download_urls, FFmpegMode mode = FFmpegMode::LGPL,
                                    std::optional<std::string> save_path = std::nullopt,
                                    std::optional<std::string> extract_path = std::nullopt);
    ~FFmpegDownloaderWorker() override;

    std::vector<std::string> download_urls;
    FFmpegMode mode;
    // The archive file of the current address.
    std::optional<std::string> save_path;
    std::string extract_path;
    bool errorflag = false;

    // The worker's stop, which stop() requests. A copy shares the request and may be
    // kept beyond the worker's life (the dialog's Cancel holds one), so a stop never
    // reaches into a worker that has already deleted itself.
    StopSource running_flag() const { return _is_running; }

    // One download step: the archive of download_url into save_path. True when stored whole.
    bool _download_file(const std::string& download_url);
    // One extraction step: save_path into the staging folder of this run. True when unpacked.
    bool _extract_archive();

signals:
    void progress(int percent);
    void status_update(const QString& text);
    void finished();
    void error(const QString& message);
    void success();

public slots:
    void run();
    // Asks the run to stop; callable from any thread at any time.
    void stop();

private:
    bool running() const { return !_is_running.stop_requested(); }
    void emit_status(const std::string& text);
    void emit_error(const std::string& text);
    // Runs the whole install; returns when the closing step is due.
    void run_task();
    // Downloads and unpacks every address, then replaces the installed build.
    void install_from_downloads(const std::string& mode_name);
    void remove_staging();

    // The running flag: running until a stop is requested.
    StopSource _is_running;
    // The temporary file of the current archive (removed with it).
    std::unique_ptr<ffmpegdl::TempDownloadFile> archive_file_;
    // Where the archives are unpacked before the installed build is replaced (inside
    // extract_path, so that the move is a rename); empty until the first extraction.
    std::string staging_dir_;
    // True when save_path was given by the creator (then it is used for every address).
    bool fixed_save_path_ = false;
};

namespace legacydl {

// True when ffmpeg and ffprobe (".exe" on Windows) exist in dir and each answers
// "-version" with exit status 0 within 10 s.
bool ffmpeg_build_runs(const std::string& dir);

}  // namespace legacydl

}  // namespace qvr
