#pragma once
// The two FFmpeg build modes and the hook through which the toolchain learns the
// installed one. Detection itself lives in provisioning, which installs the hook
// (qvr::ffmpegdl::register_with_toolchain()); until then no mode is known.

#include <functional>
#include <optional>
#include <string>

namespace qvr {

enum class FFmpegMode { LGPL, GPL };

// "lgpl" / "gpl"
std::string mode_value(FFmpegMode m);
// "FFmpegMode.LGPL" / "FFmpegMode.GPL"; an empty mode reads "None".
std::string mode_text(std::optional<FFmpegMode> m);
// "lgpl"/"gpl" (exact) to a mode; nullopt for anything else.
std::optional<FFmpegMode> mode_from_value(const std::string& v);

using ModeDetector = std::function<std::optional<FFmpegMode>()>;
void set_mode_detector(ModeDetector detector);
// Runs the installed detector; nullopt when none is installed.
std::optional<FFmpegMode> detect_installed_mode();

}  // namespace qvr
