#pragma once
// The HTTP download core shared by the FFmpeg downloads: a temporary archive file, the
// body streamed into it with its SHA-256, progress to an observer, and a stop between
// pieces of the body.

#include "platform/operation.h"

#include <stdexcept>
#include <string>

namespace qvr::ffmpegdl {

// A download ended by its stop token.
class DownloadStopped : public std::runtime_error {
public:
    DownloadStopped() : std::runtime_error("Download stopped") {}
};

// The archive's SHA-256 is not the published one.
class ChecksumMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A Content-Length value read as a whole number the way int() reads text (blanks
// around the digits allowed); throws std::invalid_argument
// ("invalid literal for int() with base 10: '<raw>'").
long long parse_content_length(const std::string& raw);

// A new, uniquely named file in the system's temporary directory
// (<prefix>XXXXXX<suffix>); removed with the object, whatever happened in between.
class TempDownloadFile {
public:
    TempDownloadFile(const std::string& prefix, const std::string& suffix);
    ~TempDownloadFile();
    TempDownloadFile(const TempDownloadFile&) = delete;
    TempDownloadFile& operator=(const TempDownloadFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Streams url (through the process-wide HTTP client) into the file at `path`.
// observer (may be null) gets transfer(written, total) after every piece of the body
// (total 0 when the response names no length). A stop asked before the request, before
// any piece or while the transfer waits for data ends the download with
// DownloadStopped. want_sha256: lower- or upper-case hex the body must match ("" = no
// check), else ChecksumMismatch. HTTP failures reach the caller as HttpError, file
// errors as OSError.
void fetch_to_file(const std::string& url, const std::string& path, const std::string& want_sha256,
                   OperationObserver* observer = nullptr, StopToken stop = {});

// The observer of a list of archives downloaded one after the other: passes every
// transfer on and reports the whole list's percentage (0..100, never decreasing) as
// progress.
class ArchiveListObserver : public OperationObserver {
public:
    ArchiveListObserver(OperationObserver* outer, int count) : outer_(outer), count_(count > 0 ? count : 1) {}
    // The next archive (from 0) begins.
    void begin_archive(int index) { index_ = index; }
    void transfer(long long done, long long total) override;

private:
    OperationObserver* outer_;
    int count_;
    int index_ = 0;
    int last_ = -1;
};

}  // namespace qvr::ffmpegdl
