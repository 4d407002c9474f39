#pragma once
// Which FFmpeg build is installed: runs the ffmpeg of the program's FFmpeg directory
// ("-hide_banner -encoders", 5 s time-out) and looks for GPL-only encoders.

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "toolchain/ffmpeg_mode.h"
#include "toolchain/process.h"

namespace qvr::ffmpegdl {

// What one detection found: the installed mode, that no ffmpeg is installed at all, or
// no answer (the run failed, timed out or could not start) with its cause.
struct ModeDetection {
    std::optional<FFmpegMode> mode;  // the answer (LGPL also for the packaged macOS fallback)
    bool absent = false;             // no ffmpeg in the FFmpeg directory
    std::string failure;             // why the run gave no answer, e.g. "FFmpeg command timed out"
    // The same cause as the listing's own: "could not list the encoders of <ffmpeg>:
    // Resource temporarily unavailable", "... exit status 127: <its first error line>"
    // (empty when the listing was not reached).
    std::string listing_failure;
    // A mode was read, or nothing is installed: the build is known either way.
    bool known() const { return mode.has_value() || absent; }
};

// Runs "<exe> -hide_banner -encoders", as the mode detection and the check of a restored
// build both do: no input, both outputs captured, the child tied to the calling thread.
// Throws ProcessStartError or TimeoutExpired as run_capture does.
RunResult run_encoder_listing(const std::string& exe, double timeout_s,
                              const std::map<std::string, std::string>& env_changes = {});

// The detection behind get_current_mode, with the same lines to `out`.
ModeDetection detect_current_mode(std::ostream& out);
// "Cannot tell the installed FFmpeg mode (<failure>); nothing was changed": the reason
// a switch gives when it stops on a detection without an answer.
std::string unknown_mode_message(const ModeDetection& detection);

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
