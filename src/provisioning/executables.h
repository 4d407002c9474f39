#pragma once
// Presence checks and execute permissions of the installed ffmpeg/ffprobe.

#include <optional>
#include <string>

namespace qvr::ffmpegdl {

// Presence report for dirpath ("ffmpeg"/"ffprobe", ".exe" on Windows): prints the
// header, "  [FOUND] "/"  [MISSING] " lines, "", "---" and the verdict lines.
// nullopt looks on the executable search path instead. True when both are present.
bool check_for_ffmpeg_executables_local(const std::optional<std::string>& dirpath);
// The presence report for the directory of qvr::utils::get_ffmpeg_path().
bool check_for_ffmpeg_executables();
// True when an executable file of that name is on PATH. Prints nothing.
bool is_tool_installed(const std::string& name);

// Adds the execute bits (0111) to the regular file at path; a link there is refused
// and its target left alone. Prints a "Success: ",
// "Info: " or "Error: " line; false when the file cannot be read or changed.
bool make_executable(const std::string& path);
// Outside Windows, make_executable on ffmpeg then ffprobe in target_dir, or in the
// directory of get_ffmpeg_path() when target_dir is empty.
void fix_ffmpeg_executables_permissions(const std::string& target_dir = "");

}  // namespace qvr::ffmpegdl
