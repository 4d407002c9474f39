#include "provisioning/mode_detect.h"

#include <filesystem>
#include <iostream>

#include "provisioning/prov_platform.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

std::optional<FFmpegMode> packaged_macos_fallback(std::ostream& out) {
    if (host().system == "Darwin" && detail::is_compiled()) {
        out << "[mode-detect] Defaulting to LGPL for macOS compiled build" << std::endl;
        return FFmpegMode::LGPL;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FFmpegMode> get_current_mode() { return get_current_mode(std::cout); }

std::optional<FFmpegMode> get_current_mode(std::ostream& out) {
    std::string exe;
    try {
        const std::string dir = detail::ffmpeg_dir();
        exe = (fs::path(dir) / (host().system == "Windows" ? "ffmpeg.exe" : "ffmpeg")).string();
        out << "[mode-detect] Checking FFmpeg at: " << exe << std::endl;
        std::error_code ec;
        if (fs::symlink_status(exe, ec).type() == fs::file_type::not_found) {
            out << "[mode-detect] FFmpeg not found at: " << exe << std::endl;
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        out << "[mode-detect] Error detecting current mode: " << e.what() << std::endl;
        return std::nullopt;
    }

    try {
        ProcessOptions opts;
        opts.argv = {exe, "-hide_banner", "-encoders"};
        opts.stdin_mode = Stdio::Null;
        opts.die_with_parent = true;
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        opts.creationflags = detail::creationflags();
        RunResult r = run_capture(opts, 5.0);
        if (r.returncode != 0) {
            out << "[mode-detect] FFmpeg command failed with code " << r.returncode << std::endl;
            return packaged_macos_fallback(out);
        }
        const std::string text = detail::utf8_drop_invalid(r.out);
        for (const char* marker : {"libx264", "libx265"}) {
            if (text.find(marker) != std::string::npos) {
                out << "[mode-detect] Found GPL encoder: " << marker << std::endl;
                return FFmpegMode::GPL;
            }
        }
        out << "[mode-detect] No GPL encoders found - mode is LGPL" << std::endl;
        return FFmpegMode::LGPL;
    } catch (const TimeoutExpired&) {
        out << "[mode-detect] FFmpeg command timed out" << std::endl;
        return packaged_macos_fallback(out);
    } catch (const std::exception& e) {
        out << "[mode-detect] Error checking encoders: " << e.what() << std::endl;
        return packaged_macos_fallback(out);
    }
}

std::optional<FFmpegMode> check_current_mode() { return get_current_mode(); }

void register_with_toolchain() { set_mode_detector([] { return get_current_mode(); }); }

}  // namespace qvr::ffmpegdl
