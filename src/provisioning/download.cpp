/*
 * Fetches an archive into a temporary file, has install_archive unpack it into the target, and
 * turns the outcome into printed lines and a bool. The short overload wraps its callback in an
 * observer and calls the long one, which does the work. There the expected hash is settled first,
 * then the file is fetched against it, and only then is the target folder created and filled. A
 * failed fetch therefore leaves the target untouched.
 */
#include "provisioning/download.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "provisioning/archive.h"
#include "provisioning/ffmpeg_builds.h"
#include "platform/pyformat.h"
#include "provisioning/http_client.h"
#include "provisioning/http_download.h"
#include "provisioning/strategies_support.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

const char* const kTag = "[download_and_extract] ";

// An OS error as the program reports it, e.g. "[Errno 21] Is a directory: '/x/bin/sub'".
[[noreturn]] void raise_os(const std::error_code& ec, const fs::path& p) {
    throw OSError(ec.value(), p.string());
}

using pyformat::lower;

// Marks a failure of the fetch itself, so that it gets its own message and no traceback.
class DownloadFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

namespace {

// The percentage callback of the plain form: int(100 * written / Content-Length).
class PercentCallbackObserver : public OperationObserver {
public:
    explicit PercentCallbackObserver(DownloadProgressCallback cb) : cb_(std::move(cb)) {}
    void transfer(long long done, long long total) override {
        // The fraction is cut, not rounded: 2 of 3 bytes gives 66. A total of 0 means an unknown
        // length, and skipping it also avoids a division by zero.
        if (total > 0 && cb_) cb_(static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
    }

private:
    DownloadProgressCallback cb_;
};

}  // namespace

bool download_and_extract(const std::string& url, const std::string& target_dir,
                          DownloadProgressCallback progress_callback,
                          std::optional<std::string> expected_sha256) {
    // Lives until the call below returns, which matters because it is passed by reference.
    PercentCallbackObserver observer(std::move(progress_callback));
    return download_and_extract(url, target_dir, observer, StopToken(), std::move(expected_sha256));
}

bool download_and_extract(const std::string& url, const std::string& target_dir, OperationObserver& observer,
                          StopToken stop, std::optional<std::string> expected_sha256) {
    bool result = false;
    // DownloadFailed and BadArchiveError are runtime_errors, so their handlers must stand before
    // the one for std::exception, which would otherwise take them and print a traceback.
    try {
        // Chosen from the URL's text, not from the content received; the temporary file gets the
        // matching suffix.
        const ArchiveKind kind = archive_kind_for_name(url);
        TempDownloadFile temp("qvr-ffmpeg-download-", archive_suffix(kind));
        const std::string& temp_path = temp.path();

        std::cout << kTag << "Downloading from " << url << "..." << std::endl;

        // An empty string counts as given, so it skips the catalogue and turns the check off. The
        // lookup stands outside the inner try, so its errors are not reported as a failed
        // download.
        const std::string want = expected_sha256 ? *expected_sha256 : published_sha256(url);
        try {
            fetch_to_file(url, temp_path, want, &observer, stop);
        } catch (const HttpError& e) {
            throw DownloadFailed(e.what());
        } catch (const ChecksumMismatch& e) {
            throw DownloadFailed(e.what());
        } catch (const DownloadStopped& e) {
            throw DownloadFailed(e.what());
        }
        std::cout << kTag << "Download completed successfully." << std::endl;

        std::cout << kTag << "Extracting to " << target_dir << "..." << std::endl;
        std::error_code ec;
        // A folder that already exists is no error here.
        fs::create_directories(target_dir, ec);
        if (ec) raise_os(ec, target_dir);

        // Unpacked and laid out beside the target first; the installed files are
        // replaced only once all of it succeeded.
        install_archive(temp_path, kind, target_dir, InstallLayout{}, [](InstallStep step) {
            // The callback only prints. An archive without a bin/ or lib/ to lift does not report
            // the matching step.
            switch (step) {
                case InstallStep::Extracted:
                    std::cout << kTag << "Extraction completed successfully." << std::endl;
                    break;
                case InstallStep::MovingBinaries:
                    std::cout << kTag << "Moving binaries from bin/ subdirectory..." << std::endl;
                    break;
                case InstallStep::MovingLibraries:
                    std::cout << kTag << "Moving shared libraries from lib/ subdirectory..." << std::endl;
                    break;
                case InstallStep::CleanedUp:
                    std::cout << kTag << "Cleanup complete." << std::endl;
                    break;
            }
        });
        // Reached only when the install returned normally; a throw from an earlier step leaves the
        // result false.
        result = true;
    } catch (const DownloadFailed& e) {
        std::cout << kTag << "Download failed: " << e.what() << std::endl;
    } catch (const BadArchiveError& e) {
        std::cout << kTag << "Extraction failed: Bad archive file. " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout << kTag << "Error during download/extract: " << e.what() << std::endl;
        print_traceback(e, "download_and_extract");
    }
    return result;
}

}  // namespace qvr::ffmpegdl
