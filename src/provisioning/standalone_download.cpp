#include "provisioning/standalone_download.h"

#include "platform/host.h"
#include "provisioning/archive.h"
#include "provisioning/executables.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/http_client.h"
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

// SHA-256 over a stream of chunks (FIPS 180-4).
class Sha256Stream {
public:
    void update(const unsigned char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            block_[fill_++] = data[i];
            if (fill_ == 64) {
                compress();
                fill_ = 0;
            }
        }
        bits_ += static_cast<uint64_t>(size) * 8;
    }
    std::string hex() {
        const uint64_t bits = bits_;
        const unsigned char one = 0x80, zero = 0;
        update(&one, 1);
        while (fill_ != 56) update(&zero, 1);
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(len, 8);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (uint32_t v : h_)
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xf]);
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void compress() {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = (uint32_t(block_[4 * i]) << 24) | (uint32_t(block_[4 * i + 1]) << 16) |
                   (uint32_t(block_[4 * i + 2]) << 8) | uint32_t(block_[4 * i + 3]);
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + S1 + ch + k[i] + w[i];
            const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = S0 + maj;
            h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d; h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
    }

    uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t fill_ = 0;
    uint64_t bits_ = 0;
};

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
        Sha256Stream digest;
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

    const std::vector<std::string> top =
        extract_archive(archive.path(), tar_xz ? ArchiveKind::TarXz : ArchiveKind::Zip, install_path);
    const std::set<std::string> top_level(top.begin(), top.end());

    // The build folder: the first folder of the listing that the archive brought along
    // and whose name mentions ffmpeg.
    std::optional<fs::path> build;
    for (const auto& entry : fs::directory_iterator(install_path)) {
        const std::string name = entry.path().filename().string();
        std::error_code ec;
        if (!entry.is_directory(ec) || name == "ThirdParty") continue;
        if (lower(name).find("ffmpeg") == std::string::npos) continue;
        if (!top_level.count(name)) continue;
        build = entry.path();
        break;
    }
    if (build) {
        const fs::path bin = *build / "bin";
        std::error_code ec;
        if (fs::is_directory(bin, ec)) {
            std::cout << "Moving binaries..." << std::endl;
            for (const auto& entry : fs::directory_iterator(bin)) {
                const fs::path dest = fs::path(install_path) / entry.path().filename();
                if (fs::is_directory(entry.path())) {
                    throw OSError(EISDIR, entry.path().string());
                }
                if (path_exists(dest) || fs::is_symlink(fs::symlink_status(dest))) remove_file_entry(dest);
                fs::copy_file(entry.path(), dest);  // content and permission bits
            }
            remove_tree(*build);
        }
    }
}

}  // namespace

std::string standalone_sha256_hex(const std::string& data) {
    Sha256Stream s;
    s.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return s.hex();
}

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
