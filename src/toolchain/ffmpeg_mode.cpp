/*
 * Converts an FFmpeg build mode to and from its text forms and keeps one process-wide detector
 * that answers which mode is installed; the answer is nullopt until a detector has been set.
 */
#include "toolchain/ffmpeg_mode.h"

#include "platform/replaceable.h"

namespace qvr {
namespace {
// A function-local static is built on first use, so a detector can be set even during static
// initialisation.
Replaceable<ModeDetector>& detector_slot() {
    static Replaceable<ModeDetector> d;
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
    detector_slot().set(std::move(detector));
}

std::optional<FFmpegMode> detect_installed_mode() {
    const ModeDetector d = detector_slot().get();
    // Calling an empty std::function throws std::bad_function_call, hence the test.
    if (!d) return std::nullopt;
    return d();
}

}  // namespace qvr
