#pragma once
// The platform facts the strategies and mode switches ask for: packaging tests, the
// lower-case platform name, the per-user application-support directory and the
// FFmpeg directory.

#include <string>

#include "platform/utils.h"

namespace qvr::ffmpegdl::strategy_platform {

// The program's own packaged-build marker.
inline bool compiled() { return utils::compiled(); }
// Any packaged build (the wider test).
inline bool is_compiled() { return utils::is_compiled(); }
// "windows", "darwin" or "linux".
inline std::string get_platform() { return utils::get_platform(); }
// <home>/Library/Application Support/Corvane/QVREncoder
inline std::string app_support_dir() { return utils::APP_SUPPORT_DIR().string(); }
// The FFmpeg directory the program uses.
inline std::string ffmpeg_path() { return utils::get_ffmpeg_path(); }

}  // namespace qvr::ffmpegdl::strategy_platform
