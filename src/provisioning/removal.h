#pragma once
// Clearing an FFmpeg installation out of a directory.

#include <string>

namespace qvr::ffmpegdl {

// Removes the FFmpeg executables of the host system ("ffmpeg", "ffprobe", "ffplay";
// with ".exe" on Windows), FFmpeg's own shared libraries at the top of install_path
// (the libavcodec, libavformat, libavutil, libavfilter, libavdevice, libswscale,
// libswresample and libpostproc families, with the platform's suffix: ".dll", ".so",
// ".dylib"; any other library stays) and the ThirdParty folder. With exclude_backup
// true, ThirdParty/lgpl-build survives with its contents. Clears the toolchain's
// command cache afterwards. Every removal and failure is a line on standard output.
// True when the steps ran to their end (single failed removals included); false after
// an unexpected failure ("Error in remove_ffmpeg_binaries: ...").
bool remove_ffmpeg_binaries(const std::string& install_path, bool exclude_backup = true);

// True when `name` is one of FFmpeg's own shared libraries for the given suffix
// ("libavcodec.so", "libswscale.8.dylib", "avformat-61.dll").
bool is_ffmpeg_library_name(const std::string& name, const std::string& suffix);

}  // namespace qvr::ffmpegdl
