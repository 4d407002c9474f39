#pragma once
// ThirdParty/VERSION.txt, LICENSE.txt and SOURCES.txt of an FFmpeg installation.

#include <string>

#include "toolchain/ffmpeg_mode.h"

namespace qvr::ffmpegdl {

// Writes the three files for the catalogue's build of the mode on this system into
// install_path/ThirdParty (created when missing). Never throws: errors are printed as
// "Error writing license files: <msg>".
void write_license_files(FFmpegMode mode, const std::string& install_path);

}  // namespace qvr::ffmpegdl
