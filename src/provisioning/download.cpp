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
#include "provisioning/strategies_support.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

const char* const kTag = "[download_and_extract] ";

// Incremental SHA-256 (FIPS 180-4), for checking archives against published digests.
class Sha256 {
public:
    Sha256() { h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}; }
    void update(const unsigned char* p, size_t n) {
        len_ += n;
        while (n > 0) {
            size_t take = std::min(n, size_t(64) - fill_);
            std::copy(p, p + take, buf_.begin() + fill_);
            fill_ += take;
            p += take;
            n -= take;
            if (fill_ == 64) {
                block(buf_.data());
                fill_ = 0;
            }
        }
    }
    std::string hex() {
        uint64_t bits = len_ * 8;
        unsigned char pad = 0x80;
        update(&pad, 1);
        unsigned char zero = 0;
        while (fill_ != 56) update(&zero, 1);
        unsigned char lenb[8];
        for (int i = 0; i < 8; ++i) lenb[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        update(lenb, 8);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (uint32_t v : h_) {
            for (int i = 28; i >= 0; i -= 4) out.push_back(digits[(v >> i) & 0xF]);
        }
        return out;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void block(const unsigned char* p) {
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
            w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
                   uint32_t(p[4 * i + 3]);
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + S1 + ch + k[i] + w[i];
            uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            uint32_t mj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = S0 + mj;
            h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d; h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
    }
    std::array<uint32_t, 8> h_;
    std::array<unsigned char, 64> buf_{};
    size_t fill_ = 0;
    uint64_t len_ = 0;
};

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

// Copies one entry of bin/ or lib/ to dst: content and permission bits, links followed.
void copy_entry(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::file_status st = fs::status(src, ec);
    if (ec) raise_os(ec, src);
    if (fs::is_directory(st)) raise_os(std::make_error_code(std::errc::is_a_directory), src);
    // Never write through a link that sits at the destination.
    if (fs::is_symlink(fs::symlink_status(dst, ec))) remove_file_entry(dst);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) raise_os(ec, dst);
    fs::permissions(dst, st.permissions() & fs::perms::mask, fs::perm_options::replace, ec);
    if (ec) raise_os(ec, dst);
}

std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) raise_os(ec, dir);
    for (; it != end; it.increment(ec)) {
        if (ec) raise_os(ec, dir);
        out.push_back(it->path());
    }
    return out;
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
        out.close();
        if (out.fail()) raise_os(std::error_code(EIO, std::generic_category()), temp_path);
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

        std::vector<std::string> top = extract_archive(temp_path, kind, target_dir);
        std::cout << kTag << "Extraction completed successfully." << std::endl;

        // The build folder: a top-level directory of the archive named like ffmpeg.
        fs::path build;
        for (const fs::path& entry : listing(target_dir)) {
            std::string name = entry.filename().string();
            if (std::find(top.begin(), top.end(), name) == top.end()) continue;
            if (!fs::is_directory(fs::symlink_status(entry, ec))) continue;
            if (lower(name).find("ffmpeg") != std::string::npos) {
                build = entry;
                break;
            }
        }
        if (!build.empty()) {
            const fs::path target(target_dir);
            if (path_exists(build / "bin")) {
                std::cout << kTag << "Moving binaries from bin/ subdirectory..." << std::endl;
                for (const fs::path& item : listing(build / "bin")) {
                    fs::path dst = target / item.filename();
                    if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) remove_file_entry(dst);
                    copy_entry(item, dst);
                }
            }
            if (path_exists(build / "lib")) {
                std::cout << kTag << "Moving shared libraries from lib/ subdirectory..." << std::endl;
                for (const fs::path& item : listing(build / "lib")) {
                    copy_entry(item, target / item.filename());
                }
            }
            remove_tree(build);
            std::cout << kTag << "Cleanup complete." << std::endl;
        }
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
