#pragma once
// Downloading one FFmpeg build archive and unpacking it into an installation directory.

#include "platform/operation.h"

#include <functional>
#include <optional>
#include <string>

namespace qvr::ffmpegdl {

// Called with int(100 * written / Content-Length) after every piece of the body
// (never when the length is missing or 0; not capped at 100).
using DownloadProgressCallback = std::function<void(int)>;

// Downloads url (through the process-wide HTTP client) into a temporary file, unpacks
// it into target_dir (".tar.xz" / ".tar.gz" endings are compressed tar, anything else
// zip), and lifts bin/ and lib/ of the top-level build folder (the first top-level
// directory of the archive whose lower-cased name contains "ffmpeg") into target_dir,
// removing that folder. No member may land or point outside target_dir. All of it
// happens in a staging folder first (install_archive, archive.h): on any failure
// target_dir is left as it was.
// expected_sha256: lower-case hex the archive must match before unpacking;
// nullopt = the catalogue's published hash for url, if it names one; "" = no check.
// True on success; every failure is printed ("[download_and_extract] ..." lines) and
// gives false. The temporary file is always removed.
bool download_and_extract(const std::string& url, const std::string& target_dir,
                          DownloadProgressCallback progress_callback = nullptr,
                          std::optional<std::string> expected_sha256 = std::nullopt);

// The same with an observer and a stop: observer.transfer(written, Content-Length or 0)
// after every piece of the body; a stop asked before the request or between pieces
// ends the download ("[download_and_extract] Download failed: Download stopped") and
// gives false, leaving target_dir untouched.
bool download_and_extract(const std::string& url, const std::string& target_dir, OperationObserver& observer,
                          StopToken stop, std::optional<std::string> expected_sha256 = std::nullopt);

}  // namespace qvr::ffmpegdl
