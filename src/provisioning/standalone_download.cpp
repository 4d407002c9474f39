/*
 * Fetches the host's GPL FFmpeg archives and unpacks them into one directory, reporting on the
 * console. The URL list is settled and printed first, then confirmed and checked, and each archive
 * passes through download_one in turn: temporary file, digest lookup, fetch, unpacking. Byte
 * counts flow from the fetch into PercentLines, which prints them and hands them on to the
 * ArchiveListObserver when the caller supplied an observer. Failures travel as exceptions to the
 * single catch block, which turns them into a printed error and false.
 */
#include "provisioning/standalone_download.h"
#include "platform/pyformat.h"

#include "platform/host.h"
#include "provisioning/archive.h"
#include "provisioning/executables.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/http_client.h"
#include "provisioning/http_download.h"
#include "provisioning/sha256.h"
#include "provisioning/strategies_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace qvr::ffmpegdl {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using pyformat::lower;

// The console's percentage lines of one archive: every tenth percent, once.
class PercentLines : public OperationObserver {
public:
    explicit PercentLines(OperationObserver* outer) : outer_(outer) {}
    void transfer(long long written, long long total) override {
        // Forwarded before the length test, so the outer observer still hears of each piece when
        // the total size is unknown.
        if (outer_) outer_->transfer(written, total);
        if (total <= 0) return;
        // The fraction is cut off, not rounded: 1999 of 10000 bytes is 19.99 and counts as 19.
        const long long percent =
            static_cast<long long>(static_cast<double>(written) * 100.0 / static_cast<double>(total));
        // Many pieces fall within the same percent, so the last printed value is remembered. It
        // starts empty, which lets 0% print as well. A piece that jumps from 9 to 11 prints no
        // line for 10.
        if (percent != last_printed_ && percent % 10 == 0) {
            std::cout << "  Progress: " << percent << "%" << std::endl;
            last_printed_ = percent;
        }
    }

private:
    OperationObserver* outer_;
    std::optional<long long> last_printed_;
};

void download_one(const std::string& url, const std::string& install_path, OperationObserver* observer,
                  const StopToken& stop) {
    const bool tar_xz = ends_with(url, ".tar.xz");
    TempDownloadFile archive("temp_ffmpeg-", tar_xz ? ".tar.xz" : ".zip");
    std::cout << "Downloading: " << url << std::endl;
    {
        // Where the provider publishes the archive's digest, nothing else is unpacked.
        PercentLines lines(observer);
        fetch_to_file(url, archive.path(), published_sha256(url), &lines, stop);
    }
    // Printed whatever the length was, so a download of unknown size, for which PercentLines stays
    // silent, also ends at 100%.
    std::cout << "  Progress: 100%" << "\n" << "Extracting..." << std::endl;

    // Only bin/ of a build folder goes up; a build folder without bin/ is kept as it is.
    InstallLayout layout;
    layout.lift_libraries = false;
    layout.keep_build_folder_without_bin = true;
    // ThirdParty can hold the LGPL copy (ThirdParty/lgpl-build) in the same directory, so it must
    // not be taken for an unpacked build folder.
    layout.never_build_folder = {"ThirdParty"};
    install_archive(archive.path(), tar_xz ? ArchiveKind::TarXz : ArchiveKind::Zip, install_path, layout,
                    [](InstallStep step) {
                        if (step == InstallStep::MovingBinaries) std::cout << "Moving binaries..." << std::endl;
                    });
}

}  // namespace

bool _download_gpl_ffmpeg(const std::string& install_path, bool auto_confirm, OperationObserver* observer,
                          StopToken stop) {
    try {
        const FFmpegBuildInfo info = get_build_info(FFmpegMode::GPL);
        const std::string system = host().system;
        std::vector<std::string> urls{info.download_url};
        // On macOS the catalogue row may name several archives, and that list then replaces the
        // single address. Other systems use info.download_url here.
        if (system == "Darwin") {
            if (auto list = gpl_row_download_urls(system)) urls = *list;
        }
        if (urls.size() == 1 && urls.front() == "local-build") {
            std::cout << "GPL mode requires downloading from external source" << std::endl;
            return false;
        }
        std::cout << "Platform: " << system << "\n"
                  << "Version: " << info.version << "\n"
                  << "Files to download:" << "\n";
        for (const auto& url : urls) std::cout << "  - " << url << "\n";
        std::cout << std::endl;

        if (!auto_confirm && !confirm_download_prompt()) return false;

        fs::create_directories(install_path);

        // Every entry is checked before anything is fetched, so that an unusable entry
        // never leaves a half-installed build behind.
        if (!check_download_list(urls)) return false;

        ArchiveListObserver list(observer, static_cast<int>(urls.size()));
        for (size_t i = 0; i < urls.size(); ++i) {
            list.begin_archive(static_cast<int>(i));
            // download_one reports failure by throwing, which ends the loop. Archives unpacked
            // before that stay in install_path. Without an observer it gets null, and PercentLines
            // then only prints.
            download_one(urls[i], install_path, observer ? &list : nullptr, stop);
        }

        if (system == "Darwin" || system == "Linux") {
            std::cout << "Setting execute permissions..." << std::endl;
            fix_ffmpeg_executables_permissions(install_path);
        }
        std::cout << "[OK] GPL FFmpeg downloaded successfully" << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "ERROR downloading GPL FFmpeg: " << e.what() << std::endl;
        print_traceback(e, "_download_gpl_ffmpeg");
        return false;
    }
}

}  // namespace qvr::ffmpegdl
