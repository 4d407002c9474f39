#include "toolchain/ffmpeg_mode.h"

#include <mutex>

namespace qvr {
namespace {
std::mutex& detector_mutex() {
    static std::mutex m;
    return m;
}
ModeDetector& detector_slot() {
    static ModeDetector d;
    return d;
}
}  // namespace

std::string mode_value(FFmpegMode m) { return m == FFmpegMode::GPL ? "gpl" : "lgpl"; }

std::string mode_text(std::optional<FFmpegMode> m) {
    if (!m) return "None";
    return *m == FFmpegMode::GPL ? "FFmpegMode.GPL" : "FFmpegMode.LGPL";
}

std::optional<FFmpegMode> mode_from_value(const std::string& v) {
    if (v == "gpl") return FFmpegMode::GPL;
    if (v == "lgpl") return FFmpegMode::LGPL;
    return std::nullopt;
}

void set_mode_detector(ModeDetector detector) {
    std::lock_guard<std::mutex> lock(detector_mutex());
    detector_slot() = std::move(detector);
}

std::optional<FFmpegMode> detect_installed_mode() {
    ModeDetector d;
    {
        std::lock_guard<std::mutex> lock(detector_mutex());
        d = detector_slot();
    }
    if (!d) return std::nullopt;
    return d();
}

}  // namespace qvr
