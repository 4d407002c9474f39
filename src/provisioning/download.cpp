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
#include "provisioning/http_client.h"
#include "provisioning/sha256.h"
#include "provisioning/strategies_support.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

const char* const kTag = "[download_and_extract] ";

// Content-Length as a whole number, read the way int() reads text.
long long parse_length(const std::string& raw) {
    size_t b = raw.find_first_not_of(" \t");
    size_t e = raw.find_last_not_of(" \t");
    std::string s = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool ok = i < s.size();
    for (size_t j = i; j < s.size(); ++j) ok = ok && std::isdigit(static_cast<unsigned char>(s[j]));
    if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: '" + raw + "'");
    return std::stoll(s);
}

// An OS error as the program reports it, e.g. "[Errno 21] Is a directory: '/x/bin/sub'".
[[noreturn]] void raise_os(const std::error_code& ec, const fs::path& p) {
    throw OSError(ec.value(), p.string());
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class DownloadFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

bool download_and_extract(const std::string& url, const std::string& target_dir,
                          DownloadProgressCallback progress_callback,
                          std::optional<std::string> expected_sha256) {
    std::string temp_path;
    bool result = false;
    try {
        const ArchiveKind kind = archive_kind_for_name(url);
        const std::string suffix = archive_suffix(kind);
        {
            std::string tmpl = (fs::temp_directory_path() / ("qvr-ffmpeg-download-XXXXXX" + suffix)).string();
            int fd = mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
            if (fd < 0) raise_os(std::error_code(errno, std::generic_category()), tmpl);
            ::close(fd);
            temp_path = tmpl;
        }

        std::cout << kTag << "Downloading from " << url << "..." << std::endl;

        const std::string want = expected_sha256 ? *expected_sha256 : published_sha256(url);
        Sha256 digest;
        std::ofstream out;
        long long total = 0;
        long long written = 0;
        HttpStreamSink sink;
        sink.on_response = [&](const std::optional<std::string>& cl) {
            total = cl ? parse_length(*cl) : 0;
            written = 0;
            out.open(temp_path, std::ios::binary | std::ios::trunc);
            if (!out) raise_os(std::error_code(errno ? errno : EIO, std::generic_category()), temp_path);
        };
        sink.on_chunk = [&](const char* data, size_t size) {
            errno = 0;
            out.write(data, static_cast<std::streamsize>(size));
            if (!out) raise_os(std::error_code(errno ? errno : EIO, std::generic_category()), temp_path);
            digest.update(reinterpret_cast<const unsigned char*>(data), size);
            written += static_cast<long long>(size);
            if (total > 0 && progress_callback) {
                progress_callback(static_cast<int>(100.0 * static_cast<double>(written) / static_cast<double>(total)));
            }
        };
        try {
            http_client()->get_stream(url, sink);
        } catch (const HttpError& e) {
            throw DownloadFailed(e.what());
        }
        errno = 0;  // a full disk shows when the last piece is written out on closing
        out.close();
        if (out.fail()) raise_os(std::error_code(errno ? errno : EIO, std::generic_category()), temp_path);
        if (!want.empty()) {
            std::string got = digest.hex();
            if (lower(want) != got) {
                throw DownloadFailed("SHA-256 of the downloaded archive does not match the published one (expected " +
                                     lower(want) + ", got " + got + ")");
            }
        }
        std::cout << kTag << "Download completed successfully." << std::endl;

        std::cout << kTag << "Extracting to " << target_dir << "..." << std::endl;
        std::error_code ec;
        fs::create_directories(target_dir, ec);
        if (ec) raise_os(ec, target_dir);

        // Unpacked and laid out beside the target first; the installed files are
        // replaced only once all of it succeeded.
        install_archive(temp_path, kind, target_dir, InstallLayout{}, [](InstallStep step) {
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
        result = true;
    } catch (const DownloadFailed& e) {
        std::cout << kTag << "Download failed: " << e.what() << std::endl;
    } catch (const BadArchiveError& e) {
        std::cout << kTag << "Extraction failed: Bad archive file. " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout << kTag << "Error during download/extract: " << e.what() << std::endl;
        print_traceback(e, "download_and_extract");
    }
    if (!temp_path.empty()) {
        std::error_code ec;
        if (fs::symlink_status(temp_path, ec).type() != fs::file_type::not_found) fs::remove(temp_path, ec);
    }
    return result;
}

}  // namespace qvr::ffmpegdl
