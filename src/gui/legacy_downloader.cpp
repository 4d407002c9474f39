/*
 * Installs an FFmpeg build from one or more archives without touching the present build until all
 * of them are unpacked. run, started on the worker thread, wraps run_task, which detects the
 * installed mode, backs up or restores the LGPL build where needed and otherwise hands over to
 * install_from_downloads. That method fetches and unpacks each archive into a staging folder, then
 * swaps the result in and tests it. save_path passes the archive from download to extraction,
 * staging_dir_ collects the unpacked files and errorflag remembers a failure across archives.
 * Results leave only as signals, with finished as the last one of a run.
 */
#include "gui/legacy_downloader.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/pyformat.h"
#include "provisioning/archive.h"
#include "provisioning/executables.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/http_client.h"
#include "provisioning/http_download.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/license_files.h"
#include "provisioning/mode_detect.h"
#include "provisioning/removal.h"
#include "provisioning/strategies.h"
#include "provisioning/strategies_support.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace qvr {

using ffmpegdl::OSError;

namespace {

std::string upper_mode(FFmpegMode m) { return m == FFmpegMode::GPL ? "GPL" : "LGPL"; }

// An err of 0 would mean no error, so it is turned into EIO and the exception carries a real
// cause.
[[noreturn]] void raise_errno(int err, const std::string& path) { throw OSError(err ? err : EIO, path); }

std::string list_text(const std::vector<std::string>& names) {
    return pyformat::repr(nlohmann::ordered_json(names));
}

// Does not follow links: a link to a folder is no directory here, so merging and deleting never
// walk through it to a place outside.
bool is_real_directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// A dangling link counts as existing, which fs::exists would deny. A status that cannot be read
// for a reason other than absence counts as existing too.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Reads the folder into a list first, because move_contents renames entries away while it works
// through them.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) raise_errno(ec.value(), dir.string());
    for (; it != end; it.increment(ec)) {
        if (ec) raise_errno(ec.value(), dir.string());
        out.push_back(it->path());
    }
    return out;
}

// Copies one entry of a build's bin/ or lib/ folder: content and permission bits. A link
// among them is read through (extraction keeps every link inside the target); a link at
// the destination is replaced, never written through.
void copy_entry(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    const fs::file_status st = fs::status(src, ec);
    if (ec) raise_errno(ec.value(), src.string());
    // Subfolders in bin/ or lib/ are not supported; one of them makes the whole extraction fail.
    if (fs::is_directory(st)) raise_errno(EISDIR, src.string());
    // A real folder at the destination is left alone, and the copy below then fails with an error.
    if (entry_exists(dst) && !is_real_directory(dst)) ffmpegdl::remove_file_entry(dst);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) raise_errno(ec.value(), dst.string());
    fs::permissions(dst, st.permissions() & fs::perms::mask, fs::perm_options::replace, ec);
    if (ec) raise_errno(ec.value(), dst.string());
}

// Moves everything in `from` into `to`, merging folders that exist on both sides and
// replacing files (and links) of the same name. A folder of `to` is never replaced by
// a file.
void move_contents(const fs::path& from, const fs::path& to) {
    for (const fs::path& src : listing(from)) {
        const fs::path dst = to / src.filename();
        // Folders on both sides are merged: with lib/a in the source and lib/b in the destination,
        // the result holds both. The source folder is empty after the recursive call and is
        // removed.
        if (is_real_directory(dst)) {
            if (!is_real_directory(src)) raise_errno(EISDIR, dst.string());
            move_contents(src, dst);
            ffmpegdl::remove_tree(src);
            continue;
        }
        if (entry_exists(dst)) ffmpegdl::remove_file_entry(dst);
        std::error_code ec;
        // A rename works only within one file system. That holds because the staging folder is
        // created inside the install folder.
        fs::rename(src, dst, ec);
        if (ec) raise_errno(ec.value(), dst.string());
    }
}

// The download's progress: the percentage of the announced length, per piece.
class ProgressObserver : public OperationObserver {
public:
    explicit ProgressObserver(FFmpegDownloaderWorker& w) : w_(w) {}
    void transfer(long long done, long long total) override {
        // A total of 0 or less means the length is unknown, and the bar then keeps its value. The
        // cast cuts off the fraction: 5 of 8 bytes give 62.5, emitted as 62.
        if (total > 0) emit w_.progress(static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    }

private:
    FFmpegDownloaderWorker& w_;
};

}  // namespace

namespace legacydl {

// Runs each expected program instead of only looking for it, which also catches a build for
// another processor or one with missing shared libraries. A missing file, a non-zero exit code and
// an exception all give false.
bool ffmpeg_build_runs(const std::string& dir) {
    for (const std::string& name : ffmpegdl::host_executable_names()) {
        const fs::path exe = fs::path(dir) / name;
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(exe, ec))) return false;
        try {
            ProcessOptions o;
            o.argv = {exe.string(), "-version"};
            o.die_with_parent = true;
            o.stdin_mode = Stdio::Null;
            // The version text is captured so that it does not appear in this program's own
            // output.
            o.stdout_mode = Stdio::Pipe;
            o.stderr_mode = Stdio::Pipe;
            if (run_capture(o, 10.0).returncode != 0) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace legacydl

FFmpegDownloaderWorker::FFmpegDownloaderWorker(std::vector<std::string> urls, FFmpegMode m,
                                               std::optional<std::string> save, std::optional<std::string> extract)
    : QObject(nullptr),
      download_urls(std::move(urls)),
      mode(m),
      save_path(std::move(save)) {
    // Noted now because _download_file later stores temporary paths in save_path, after which its
    // having a value no longer tells whether the caller gave one.
    fixed_save_path_ = save_path.has_value();
    extract_path = extract ? *extract : ffmpegdl::_get_platform_strategy()->get_target_directory();
}

FFmpegDownloaderWorker::~FFmpegDownloaderWorker() { remove_staging(); }

// Only sets the request. The run notices it at its next running() test or within the transfer,
// which holds a token of the same source.
void FFmpegDownloaderWorker::stop() { _is_running.request_stop(); }

void FFmpegDownloaderWorker::emit_status(const std::string& text) { emit status_update(QString::fromStdString(text)); }

void FFmpegDownloaderWorker::emit_error(const std::string& text) { emit error(QString::fromStdString(text)); }

// May be called repeatedly: the name is cleared after the first removal. Errors are ignored
// because the destructor also comes through here.
void FFmpegDownloaderWorker::remove_staging() {
    if (staging_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(staging_dir_, ec);
    staging_dir_.clear();
}

// No exception may leave this slot, since nothing above it on the worker thread would catch it.
// All paths reach finished, on which the dialog relies to end the thread and delete the worker.
void FFmpegDownloaderWorker::run() {
    try {
        emit_status("Starting " + upper_mode(mode) + " FFmpeg download...");
        run_task();
    } catch (const std::exception& e) {
        emit_error(std::string("An unexpected error occurred: ") + e.what());
    } catch (...) {
        emit_error("An unexpected error occurred: unknown error");
    }
    remove_staging();
    // Depends only on the stop, so "Process finished." also follows a failed run; the outcome is
    // told by the success and error signals.
    emit_status(running() ? "Process finished." : "Process cancelled.");
    emit finished();
}

void FFmpegDownloaderWorker::run_task() {
    const std::string mode_name = upper_mode(mode);
    // A stop requested before the thread got going ends the run before anything is inspected or
    // changed.
    if (!running()) return;

    // A detection without an answer is no mode: the build there could be the LGPL one.
    const ffmpegdl::ModeDetection detected = ffmpegdl::detect_current_mode(std::cout);
    if (!detected.known()) {
        emit_error(ffmpegdl::unknown_mode_message(detected));
        return;
    }
    const std::optional<FFmpegMode> current_mode = detected.mode;
    const std::unique_ptr<FFmpegSwitchStrategy> strategy = ffmpegdl::_get_platform_strategy();
    const bool is_macos_compiled = dynamic_cast<MacOSCompiledStrategy*>(strategy.get()) != nullptr;

    // Three cases are handled before a download: leaving LGPL, returning to it, and already having
    // the wanted mode. An empty current_mode equals neither mode, so a GPL request then matches
    // none of them and goes straight to the download.
    if (current_mode == FFmpegMode::LGPL && mode == FFmpegMode::GPL) {
        if (is_macos_compiled) {
            emit_status("macOS compiled: LGPL is bundled, skipping backup");
        } else {
            emit_status("Backing up locally-built LGPL FFmpeg before switching to GPL...");
            std::string cause;
            // The backup has to succeed before any archive is fetched; on failure the run ends
            // with the installed build as it was.
            if (!ffmpegdl::backup_lgpl_build(extract_path, &cause)) {
                // The LGPL build is made locally and cannot be downloaded again.
                emit_error("LGPL backup failed (" + cause + ") - GPL FFmpeg was not installed, because the "
                           "locally-built LGPL FFmpeg cannot be downloaded again.");
                return;
            }
        }
    } else if (mode == FFmpegMode::LGPL && current_mode != FFmpegMode::LGPL) {
        if (!is_macos_compiled) {
            if (entry_exists(fs::path(extract_path) / "ThirdParty" / "lgpl-build")) {
                emit_status("Attempting to restore locally-built LGPL FFmpeg from backup...");
                // The restored build must also start. If either step fails, the run goes on with
                // the download addresses.
                if (ffmpegdl::restore_lgpl_build(extract_path) && legacydl::ffmpeg_build_runs(extract_path)) {
                    emit_status("Locally-built LGPL FFmpeg restored from backup successfully!");
                    emit success();
                    return;
                }
                emit_status("Backup restore failed - will attempt download");
            } else {
                emit_status("No LGPL backup found - will check for download or require local build");
            }
        }
    } else if (current_mode == mode) {
        // Reported as success without any request, so the dialog closes as after an installation.
        emit_status(mode_name + " FFmpeg already installed");
        emit success();
        return;
    }
    install_from_downloads(mode_name);
}

// Works in two phases: the loop fills the staging folder, and only then is the installed build
// replaced.
void FFmpegDownloaderWorker::install_from_downloads(const std::string& mode_name) {
    if (download_urls.empty()) {
        emit_error("No download location is known for " + mode_name + " FFmpeg.");
        return;
    }
    // A failure does not end the loop; the remaining addresses are still tried and errorflag keeps
    // the result. After a stop, each remaining call returns before sending a request.
    for (const std::string& url : download_urls) {
        const bool download_success = _download_file(url);
        if (download_success && running()) {
            if (!_extract_archive()) errorflag = true;
        } else {
            errorflag = true;
        }
    }
    // The installed build stays untouched unless every archive arrived and unpacked.
    if (errorflag) return;

    // The stop is no longer tested from here on, so a replacement that has begun runs to its end
    // instead of leaving half a build.
    emit_status("Cleaning up old FFmpeg binaries...");
    // The backup is spared because a later return to LGPL restores from it.
    ffmpegdl::remove_ffmpeg_binaries(extract_path, /*exclude_backup=*/true);
    if (!staging_dir_.empty()) {
        move_contents(staging_dir_, extract_path);
        remove_staging();
    }
    // Has to come before the test below, which can only start files that carry the execute
    // permission.
    ffmpegdl::fix_ffmpeg_executables_permissions(extract_path);
    if (!legacydl::ffmpeg_build_runs(extract_path)) {
        emit_error("The downloaded " + mode_name + " FFmpeg build is not usable: ffmpeg and ffprobe must exist and run in " +
                   extract_path);
        return;
    }

    emit_status("Creating license files...");
    // The build already works at this point, so a failure here or in clearing the cache is only a
    // printed warning and success is still emitted.
    try {
        ffmpegdl::write_license_files(mode, extract_path);
        emit_status(mode_name + " FFmpeg installed successfully!");
    } catch (const std::exception& e) {
        std::cout << "Warning: Failed to write license files: " << e.what() << std::endl;
    }
    try {
        // Cached commands date from before the swap, so later lookups have to start afresh.
        ffmpegUtils::clear_cmd_cache();
    } catch (const std::exception& e) {
        std::cout << "Warning: Failed to clear command cache: " << e.what() << std::endl;
    }
    emit success();
}

// Fetches one archive and leaves its path in save_path for _extract_archive. Returns false after a
// stop, a failed transfer or a digest mismatch; other exceptions pass on to run.
bool FFmpegDownloaderWorker::_download_file(const std::string& download_url) {
    // The marker is not an address, so it is answered with build instructions before any request
    // is made.
    if (download_url == ffmpegdl::LOCAL_BUILD) {
        const std::string platform_name = host().system;
        const std::string mode_name = upper_mode(mode);
        // Shown when the table has no script name, stored as a string, for this system and mode.
        std::string build_script = "tests/build-lgpl-ffmpeg-<platform>.sh";
        const auto pit = ffmpegdl::FFMPEG_BUILDS.find(platform_name);
        if (pit != ffmpegdl::FFMPEG_BUILDS.end()) {
            const auto mit = pit->second.find(mode);
            if (mit != pit->second.end() && mit->second.contains("build_script") &&
                mit->second["build_script"].is_string()) {
                build_script = mit->second["build_script"].get<std::string>();
            }
        }
        emit_error(mode_name + " FFmpeg for " + platform_name +
                   " requires building from source.\n\nThis build includes libkvazaar HEVC encoder for LGPL "
                   "compliance.\n\nTo build FFmpeg:\n  1. Run the build script: " +
                   build_script +
                   "\n  2. The script will compile FFmpeg with libkvazaar support\n  3. Binaries will be placed in "
                   "the correct location\n\nFor more information, see the build script in the tests/ directory.");
        return false;
    }

    emit_status("Downloading from " + download_url + "...");
    // After a stop no further request goes out.
    if (!running()) {
        emit_status("Download cancelled.");
        return false;
    }

    // A given save path serves every address; otherwise each archive gets a temporary
    // file of its own, named with the archive's ending so that it is read as such.
    archive_file_.reset();
    if (!fixed_save_path_) {
        archive_file_ = std::make_unique<ffmpegdl::TempDownloadFile>(
            "qvr-ffmpeg-archive-", ffmpegdl::archive_suffix(ffmpegdl::archive_kind_for_name(download_url)));
        save_path = archive_file_->path();
    }
    ProgressObserver observer(*this);
    try {
        // An archive whose provider publishes its digest must match it.
        ffmpegdl::fetch_to_file(download_url, *save_path, ffmpegdl::published_sha256(download_url), &observer,
                                _is_running.get_token());
    } catch (const ffmpegdl::DownloadStopped&) {
        archive_file_.reset();
        // A stop is reported as a status and not as an error, so the dialog does not show it as a
        // failure.
        emit_status("Download cancelled.");
        return false;
    } catch (const ffmpegdl::ChecksumMismatch& e) {
        archive_file_.reset();
        emit_error(std::string("Download failed: ") + e.what());
        return false;
    } catch (const HttpError& e) {
        archive_file_.reset();
        emit_error(std::string("Download failed: ") + e.what());
        return false;
    } catch (...) {
        // Drops the temporary file here too, then lets run report the exception as unexpected.
        // With a fixed save path there is no owner and the reset does nothing.
        archive_file_.reset();
        throw;
    }
    emit_status("Download completed successfully.");
    return true;
}

// Unpacks the archive at save_path and flattens its build folder, so that programs and libraries
// lie directly in the staging folder. An archive entry ffmpeg-x/bin/ffmpeg becomes ffmpeg in
// staging, and move_contents later puts it at the top of extract_path.
bool FFmpegDownloaderWorker::_extract_archive() {
    const std::string archive = save_path.value_or("");
    const std::string extract_target = extract_path == "." ? "current directory" : extract_path;
    emit_status("Extracting " + archive + " to " + extract_target + "...");
    emit progress(0);

    bool result = false;
    try {
        std::error_code ec;
        fs::create_directories(extract_path, ec);
        if (ec) raise_errno(ec.value(), extract_path);
        // The archives of a run are unpacked beside the installed build and only moved
        // over it once every one of them has arrived and unpacked.
        if (staging_dir_.empty()) {
            std::string tmpl = (fs::path(extract_path) / ".qvr-download-XXXXXX").string();
            // mkdtemp creates the folder and writes the chosen name over the X characters in
            // place, so tmpl then holds the real path. Later archives of the run reuse this
            // folder.
            if (!::mkdtemp(tmpl.data())) raise_errno(errno, tmpl);
            staging_dir_ = tmpl;
        }
        const fs::path staging(staging_dir_);

        // The archive kind is read from the file name, which is why the temporary file carries the
        // ending of its address.
        const std::vector<std::string> top =
            ffmpegdl::extract_archive(archive, ffmpegdl::archive_kind_for_name(archive), staging_dir_);
        emit_status("Extraction completed successfully.");

        std::vector<std::string> extracted_folders;
        for (const std::string& name : top) {
            if (is_real_directory(staging / name)) extracted_folders.push_back(name);
        }
        std::cout << "DEBUG: Extracted folders: " << list_text(extracted_folders) << std::endl;

        std::optional<fs::path> build_folder;
        for (const std::string& name : extracted_folders) {
            // The comparison ignores case, and the first matching folder wins; further matches
            // stay in staging as they are.
            if (pyformat::lower(name).find("ffmpeg") != std::string::npos) {
                build_folder = staging / name;
                break;
            }
        }
        std::cout << "DEBUG: Found FFmpeg folder: " << (build_folder ? build_folder->string() : "None") << std::endl;

        if (build_folder) {
            const struct {
                const char* sub;
                const char* status;
                const char* items;
            } parts[] = {{"bin", "Moving binaries to current directory...", "bin"},
                         {"lib", "Moving shared libraries to current directory...", "lib"}};
            for (const auto& part : parts) {
                const fs::path folder = *build_folder / part.sub;
                const bool exists = is_real_directory(folder);
                std::cout << "DEBUG: Checking " << part.sub << " folder: " << folder.string()
                          << ", exists: " << pyformat::bool_text(exists) << std::endl;
                // Either folder may be absent, as in a build without shared libraries.
                if (!exists) continue;
                emit_status(part.status);
                std::vector<std::string> items;
                const std::vector<fs::path> entries = listing(folder);
                for (const fs::path& p : entries) items.push_back(p.filename().string());
                std::cout << "DEBUG: Items in " << part.items << " folder: " << list_text(items) << std::endl;
                for (const fs::path& src : entries) {
                    // bin and lib share one destination. As lib comes second, a file there
                    // replaces a bin file of the same name.
                    const fs::path dst = staging / src.filename();
                    std::cout << "DEBUG: Copying " << src.string() << " -> " << dst.string() << std::endl;
                    copy_entry(src, dst);
                }
            }
            std::cout << "DEBUG: Removing temporary folder: " << build_folder->string() << std::endl;
            // Whatever else the build folder holds is discarded. Links were copied as content, so
            // the copies do not depend on the removed folder.
            ffmpegdl::remove_tree(*build_folder);
            emit_status("Cleanup complete.");
        } else {
            // This is not a failure: an archive may hold its programs at the top level, where they
            // already lie in the right place. Whether they are usable is decided by
            // ffmpeg_build_runs after the move.
            std::cout << "DEBUG: No FFmpeg folder found in extracted folders" << std::endl;
        }
        result = true;
    } catch (const BadArchiveError& e) {
        emit_error(std::string("Extraction failed: Bad archive file. ") + e.what());
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
        // Errors become a false result instead of an exception, so the cleanup below runs and the
        // caller sets errorflag.
        emit_error(std::string("An error occurred during extraction: ") + e.what());
    }
    archive_file_.reset();
    // Removes an archive at a fixed save path, which archive_file_ does not own, after success and
    // failure alike. An empty path counts as absent, and a folder is left in place.
    if (entry_exists(archive) && !is_real_directory(archive)) ffmpegdl::remove_file_entry(archive);
    return result;
}

}  // namespace qvr
