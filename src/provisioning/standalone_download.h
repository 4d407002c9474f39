#pragma once
// A self-contained console download of the host system's GPL FFmpeg build into a
// directory, with percentage lines. Writes no license or version files.

#include "platform/operation.h"

#include <string>

namespace qvr::ffmpegdl {

// Lists the archives of the GPL build, asks "Proceed with download? (Y/n): " unless
// auto_confirm, downloads each archive into a uniquely named temporary file (removed
// again on every path), unpacks it into install_path, moves the bin/ folder of a
// packed build folder up into install_path and makes ffmpeg/ffprobe executable
// (macOS, Linux). An archive whose provider publishes a SHA-256 (published_sha256)
// must match it before it is unpacked. True after "[OK] GPL FFmpeg downloaded successfully"; false when the
// catalogue names only the local build, the user declines, the list holds no usable
// address, or anything failed ("ERROR downloading GPL FFmpeg: ..." and a trace on
// standard error).
// observer (may be null): transfer() of every piece and the whole list's percentage as
// progress(); a stop asked between pieces ends the download with the error line.
bool _download_gpl_ffmpeg(const std::string& install_path, bool auto_confirm = false,
                          OperationObserver* observer = nullptr, StopToken stop = {});

}  // namespace qvr::ffmpegdl
