#pragma once
// How the program was installed and where its files lie: packaged-build tests, the
// platform family, resource lookup, child-process creation flags, the per-user
// application-support directory, the FFmpeg directory and the copy of the shipped
// FFmpeg build into the application-support directory.
//
// Every answer is computed from the host description in force (qvr::host()) at the
// time of the call; nothing is cached.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvr::utils {

// Packaged build: the frozen flag, a non-empty unpack directory, or the compiled marker.
bool is_compiled();
// The compiled-program marker alone.
bool compiled();
// "windows", "darwin" or "linux" (any other system answers "linux").
std::string get_platform();

// Windows CREATE_NO_WINDOW.
inline constexpr unsigned long CREATE_NO_WINDOW = 0x08000000UL;
// CREATE_NO_WINDOW when the host system is "Windows", else 0.
unsigned long get_creationflags();

// Below the home directory.
inline constexpr const char* APP_SUPPORT_SUBDIR = "Library/Application Support/Corvane/QVREncoder";
// The per-user application-support directory: home joined with APP_SUPPORT_SUBDIR.
std::filesystem::path app_support_dir();
// Same as app_support_dir().
inline std::filesystem::path APP_SUPPORT_DIR() { return app_support_dir(); }

// Searches one resource (a name relative to the resource root, or an absolute path)
// and returns the first candidate that exists, as joined; nullopt when none exists.
// Writes "[LOGGING]" trace lines to standard output.
std::optional<std::string> get_resource_path(const std::string& relative_path);

// The one directory in which ffmpeg and ffprobe are looked for. Writes "[LOGGING]"
// trace lines. Throws std::filesystem::filesystem_error when the application-support
// fallback of the packaged macOS build cannot be created.
std::string get_ffmpeg_path();

// ---- Copy of the shipped FFmpeg build into the application-support directory ----

// Result of running a helper tool (standard output and error captured as text).
struct ToolRunResult {
    int returncode = -1;
    std::string out;
    std::string err;
};
// Runs argv (no shell) with a time-out in seconds; throws on a start failure or time-out.
using ToolRunner = std::function<ToolRunResult(const std::vector<std::string>& argv, double timeout_s)>;
// The runner used by _sync_bundle_to_app_support for "otool -L". The platform library
// cannot start child processes itself; until a runner is installed (see
// presets/tool_runner.h) every run throws "no process runner installed".
void set_tool_runner(ToolRunner runner);
ToolRunner tool_runner();

// The running application bundle (nearest ancestor of the resolved argv[0] whose name
// ends in ".app") on the packaged macOS build; nullopt elsewhere.
std::optional<std::string> _get_app_bundle_root();
// True when that bundle lies under "/Applications" or under ~/Applications (text prefix).
bool _running_from_applications();
// Whole text of a file; nullopt on any failure.
std::optional<std::string> _read_text(const std::filesystem::path& path);
// Copies src to dst with content, permission bits and times (creating dst's parent);
// 0755 afterwards unless on Windows. False when src does not exist; other errors throw.
bool _copy_if_exists(const std::filesystem::path& src, const std::filesystem::path& dst);
// Copies the shipped build in bundle_path into the application-support directory when
// that copy is missing or out of date; returns the application-support directory.
std::string _sync_bundle_to_app_support(const std::filesystem::path& bundle_path);

}  // namespace qvr::utils
