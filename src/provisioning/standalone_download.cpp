#include "provisioning/standalone_download.h"

#include "platform/host.h"
#include "provisioning/archive.h"
#include "provisioning/executables.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/http_client.h"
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

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A new, uniquely named file in the system's temporary directory; removed with the
// object, whatever happened in between.
class TempArchive {
public:
    explicit TempArchive(const std::string& suffix) {
        std::string pattern = (fs::temp_directory_path() / ("temp_ffmpeg-XXXXXX" + suffix)).string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
        if (fd < 0) throw OSError(errno, pattern);
        ::close(fd);
        path_ = buf.data();
    }
    ~TempArchive() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The Content-Length header read as a whole number (Python's int() rules: blanks
// around the digits allowed, anything else refused).
long long parse_content_length(const std::string& raw) {
    size_t b = 0, e = raw.size();
    while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
    std::string t = raw.substr(b, e - b);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = i < t.size();
    for (size_t k = i; k < t.size(); ++k) ok = ok && std::isdigit(static_cast<unsigned char>(t[k]));
    if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: '" + raw + "'");
    return std::stoll(t);
}

void download_one(const std::string& url, const std::string& install_path) {
    const bool tar_xz = ends_with(url, ".tar.xz");
    TempArchive archive(tar_xz ? ".tar.xz" : ".zip");
    std::cout << "Downloading: " << url << std::endl;

    {
        std::ofstream out(archive.path(), std::ios::binary | std::ios::trunc);
        if (!out) throw OSError(errno ? errno : EIO, archive.path());
        long long total = 0;
        long long written = 0;
        std::optional<long long> last_printed;
        Sha256 digest;
        HttpStreamSink sink;
        sink.on_response = [&](const std::optional<std::string>& length) {
            total = length ? parse_content_length(*length) : 0;
        };
        sink.on_chunk = [&](const char* data, size_t size) {
            out.write(data, static_cast<std::streamsize>(size));
            if (!out) throw OSError(errno ? errno : EIO, archive.path());
            digest.update(reinterpret_cast<const unsigned char*>(data), size);
            written += static_cast<long long>(size);
            if (total > 0) {
                const long long percent =
                    static_cast<long long>(static_cast<double>(written) * 100.0 / static_cast<double>(total));
                if (percent != last_printed && percent % 10 == 0) {
                    std::cout << "  Progress: " << percent << "%" << std::endl;
                    last_printed = percent;
                }
            }
        };
        http_client()->get_stream(url, sink);
        out.close();
        if (!out) throw OSError(errno ? errno : EIO, archive.path());
        // Where the provider publishes the archive's digest, nothing else is unpacked.
        const std::string want = lower(published_sha256(url));
        if (!want.empty()) {
            const std::string got = digest.hex();
            if (got != want) {
                throw std::runtime_error("SHA-256 of the downloaded archive does not match the published one (expected " +
                                         want + ", got " + got + ")");
            }
        }
    }
    std::cout << "  Progress: 100%" << "\n" << "Extracting..." << std::endl;

    // Only bin/ of a build folder goes up; a build folder without bin/ is kept as it is.
    InstallLayout layout;
    layout.lift_libraries = false;
    layout.keep_build_folder_without_bin = true;
    layout.never_build_folder = {"ThirdParty"};
    install_archive(archive.path(), tar_xz ? ArchiveKind::TarXz : ArchiveKind::Zip, install_path, layout,
                    [](InstallStep step) {
                        if (step == InstallStep::MovingBinaries) std::cout << "Moving binaries..." << std::endl;
                    });
}

}  // namespace

bool _download_gpl_ffmpeg(const std::string& install_path, bool auto_confirm) {
    try {
        const FFmpegBuildInfo info = get_build_info(FFmpegMode::GPL);
        const std::string system = host().system;
        std::vector<std::string> urls{info.download_url};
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

        for (const auto& url : urls) download_one(url, install_path);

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
