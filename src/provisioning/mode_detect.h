#pragma once
// Which FFmpeg build is installed: runs the ffmpeg of the program's FFmpeg directory
// ("-hide_banner -encoders", 5 s time-out) and looks for GPL-only encoders.

#include <optional>
#include <ostream>

#include "toolchain/ffmpeg_mode.h"

namespace qvr::ffmpegdl {

// GPL when the encoder list mentions "libx264" or "libx265", LGPL otherwise, nullopt
// when there is no usable ffmpeg (a failed query counts as LGPL on the packaged macOS
// build). Prints "[mode-detect] " lines; never throws an ordinary error; caches nothing.
std::optional<FFmpegMode> get_current_mode();
// The same, writing its lines to `out` (each flushed).
std::optional<FFmpegMode> get_current_mode(std::ostream& out);
// Same as get_current_mode (forwards to it).
std::optional<FFmpegMode> check_current_mode();

// Installs get_current_mode as the toolchain's mode detector (qvr::set_mode_detector),
// replacing any other detector; calling it again leaves the same state.
void register_with_toolchain();

}  // namespace qvr::ffmpegdl
