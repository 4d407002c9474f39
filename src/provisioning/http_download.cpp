/*
 * Downloads one archive into a file, hashing it on the way, and reports progress. fetch_to_file
 * supplies callbacks that the HTTP client runs for the final response and for each piece; they
 * open the file, write, update the digest and notify the observer. What they throw ends the
 * transfer and comes out of fetch_to_file. ArchiveListObserver turns the byte counts of single
 * archives into one percentage for a list.
 */
#include "provisioning/http_download.h"

#include "platform/pyformat.h"
#include "provisioning/http_client.h"
#include "provisioning/sha256.h"
#include "provisioning/strategies_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace qvr::ffmpegdl {

namespace fs = std::filesystem;

// Accepts surrounding white space and one sign, so " +42 " gives 42. Empty or non-digit text
// throws invalid_argument, and a number too large for long long makes stoll throw out_of_range.
long long parse_content_length(const std::string& raw) {
    size_t b = 0, e = raw.size();
    while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
    const std::string t = raw.substr(b, e - b);
    const size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = i < t.size();
    for (size_t k = i; k < t.size(); ++k) ok = ok && std::isdigit(static_cast<unsigned char>(t[k]));
    if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: '" + raw + "'");
    return std::stoll(t);
}

TempDownloadFile::TempDownloadFile(const std::string& prefix, const std::string& suffix) {
    const std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkstemps creates the file and writes its unique name over the X's in the buffer; the suffix
    // length tells it where they end.
    const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw OSError(errno, pattern);
    ::close(fd);
    path_ = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDownloadFile::~TempDownloadFile() {
    std::error_code ec;
    fs::remove(path_, ec);
}

void fetch_to_file(const std::string& url, const std::string& path, const std::string& want_sha256,
                   OperationObserver* observer, StopToken stop) {
    if (stop.stop_requested()) throw DownloadStopped();
    std::ofstream out;
    Sha256 digest;
    long long total = 0;
    long long written = 0;
    HttpStreamSink sink;
    sink.on_response = [&](const std::optional<std::string>& length) {
        total = length ? parse_content_length(*length) : 0;
        written = 0;
        out.open(path, std::ios::binary | std::ios::trunc);
        if (!out) throw OSError(errno ? errno : EIO, path);
    };
    sink.on_chunk = [&](const char* data, size_t size) {
        // Thrown from here, the stop aborts the transfer (see HttpStreamSink).
        if (stop.stop_requested()) throw DownloadStopped();
        errno = 0;
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) throw OSError(errno ? errno : EIO, path);
        digest.update(reinterpret_cast<const unsigned char*>(data), size);
        written += static_cast<long long>(size);
        if (observer) observer->transfer(written, total);
    };
    // The stop is also noticed while the transfer waits for data.
    if (stop.stop_possible()) sink.stop_requested = [&stop] { return stop.stop_requested(); };
    try {
        http_client()->get_stream(url, sink);
    } catch (const HttpCancelled&) {
        throw DownloadStopped();
    }
    // Covers a client that returns without calling on_response: the file is still created, empty.
    if (!out.is_open()) out.open(path, std::ios::binary | std::ios::trunc);
    errno = 0;  // a full disk shows when the last piece is written out on closing
    out.close();
    if (out.fail()) throw OSError(errno ? errno : EIO, path);
    const std::string want = pyformat::lower(want_sha256);
    if (!want.empty()) {
        // The file is already complete and closed here, so after a mismatch it stays at path.
        const std::string got = digest.hex();
        if (got != want) {
            throw ChecksumMismatch("SHA-256 of the downloaded archive does not match the published one (expected " +
                                   want + ", got " + got + ")");
        }
    }
}

void ArchiveListObserver::transfer(long long done, long long total) {
    if (!outer_) return;
    outer_->transfer(done, total);
    // Without a known length only the byte counts are passed on.
    if (total <= 0) return;
    const double part = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    // Each archive counts as an equal share: halfway through index 1 of 3 gives 100 * 1.5 / 3 =
    // 50. Only a value above last_ is reported, so the percentage doesn't repeat or fall.
    const int percent = std::min(100, static_cast<int>(100.0 * (index_ + part) / count_));
    if (percent > last_) {
        last_ = percent;
        outer_->progress(percent);
    }
}

}  // namespace qvr::ffmpegdl
