#pragma once
// Saving the LGPL build into <install>/ThirdParty/lgpl-build before a GPL install,
// and putting it back (with a check that the restored ffmpeg offers libkvazaar).
// None of these throws; each reports through lines on standard output.

#include <array>
#include <string>

namespace qvr::ffmpegdl {

// Executable names of the host system, ffmpeg first: "ffmpeg.exe"/"ffprobe.exe" on
// Windows, "ffmpeg"/"ffprobe" elsewhere.
std::array<std::string, 2> host_executable_names();
// Shared-library suffix of the host system: ".dll", ".dylib" or ".so" (exact case).
std::string host_library_suffix();

// True when ThirdParty/lgpl-build in install_path exists and holds at least one entry.
bool check_lgpl_backup_exists(const std::string& install_path);

// Backs up the executables, the libraries directly in install_path and
// ThirdParty/VERSION.txt, when the installed mode (detect_current_mode) is LGPL; a
// detection without an answer fails the backup.
// True when at least one file was saved. The copies are made in a folder of their own
// that takes the place of an earlier backup only once all are written: a backup that
// fails leaves the folders as they were. *why: the cause of a failure.
bool backup_lgpl_build(const std::string& install_path, std::string* why = nullptr);

// Copies the saved build back (executables made 0755 outside Windows), then runs the
// restored ffmpeg "-hide_banner -encoders" (10 s) and requires "libkvazaar".
// True when restored and verified. The backup folder is left as it was. A restore that
// fails at any step (the check included) puts back what it replaced and removes what it
// wrote. *why: the cause of a failure.
bool restore_lgpl_build(const std::string& install_path, std::string* why = nullptr);

// The cause of the latest failed backup or restore of this process ("" before one).
std::string last_lgpl_backup_failure();

}  // namespace qvr::ffmpegdl
