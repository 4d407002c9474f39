/*
 * Tells a GPL from an LGPL FFmpeg by running it and searching its encoder list for x264 and x265.
 * Detection ends in a mode, in "absent" when there is no executable, or in a failure text when the
 * run gave no answer. Exceptions from the run are turned into that failure text, while
 * run_encoder_listing lets them through to its callers.
 */
#include "provisioning/mode_detect.h"

#include <cstring>
#include <filesystem>
#include <iostream>

#include "provisioning/prov_platform.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

// A run without an answer: its cause is kept, and the packaged macOS build answers LGPL.
// `listing_cause` is the cause as the listing's own message gives it.
ModeDetection no_answer(std::ostream& out, const std::string& cause, const std::string& exe,
                        const std::string& listing_cause) {
    out << "[mode-detect] " << cause << std::endl;
    ModeDetection d;
    // Both texts stay set even when the macOS default below fills in a mode, so an assumed LGPL
    // can be told from a detected one.
    d.failure = cause;
    d.listing_failure = ffmpegUtils::listing_failure_text(exe, listing_cause);
    if (host().system == "Darwin" && detail::is_compiled()) {
        out << "[mode-detect] Defaulting to LGPL for macOS compiled build" << std::endl;
        d.mode = FFmpegMode::LGPL;
    }
    return d;
}

}  // namespace

RunResult run_encoder_listing(const std::string& exe, double timeout_s,
                              const std::map<std::string, std::string>& env_changes) {
    ProcessOptions opts;
    opts.argv = {exe, "-hide_banner", "-encoders"};
    // With no input attached, ffmpeg cannot wait for the terminal. Both outputs are captured
    // because callers search the listing in one and quote errors from the other.
    opts.stdin_mode = Stdio::Null;
    opts.die_with_parent = true;
    opts.stdout_mode = Stdio::Pipe;
    opts.stderr_mode = Stdio::Pipe;
    opts.creationflags = detail::creationflags();
    for (const auto& [name, value] : env_changes) opts.env_changes[name] = value;
    return run_capture(opts, timeout_s);
}

std::optional<FFmpegMode> get_current_mode() { return get_current_mode(std::cout); }

// Reduces the result to the mode, so an absent FFmpeg and a failed run both come out empty;
// callers that must tell them apart use detect_current_mode.
std::optional<FFmpegMode> get_current_mode(std::ostream& out) { return detect_current_mode(out).mode; }

ModeDetection detect_current_mode(std::ostream& out) {
    std::string exe;
    try {
        const std::string dir = detail::ffmpeg_dir();
        exe = (fs::path(dir) / (host().system == "Windows" ? "ffmpeg.exe" : "ffmpeg")).string();
        out << "[mode-detect] Checking FFmpeg at: " << exe << std::endl;
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link is not "absent": it goes on
        // to the run, whose failure is then reported. Another lookup error also leads to the run.
        if (fs::symlink_status(exe, ec).type() == fs::file_type::not_found) {
            out << "[mode-detect] FFmpeg not found at: " << exe << std::endl;
            ModeDetection d;
            d.absent = true;
            return d;
        }
    } catch (const std::exception& e) {
        // Does not go through no_answer: the path may not be known yet, and the macOS default is
        // meant for a run that failed.
        const std::string cause = std::string("Error detecting current mode: ") + e.what();
        out << "[mode-detect] " << cause << std::endl;
        ModeDetection d;
        d.failure = cause;
        return d;
    }

    try {
        RunResult r = run_encoder_listing(exe, 5.0);
        if (r.returncode != 0) {
            return no_answer(out, "FFmpeg command failed with code " + std::to_string(r.returncode), exe,
                             ffmpegUtils::failed_run_cause(r.returncode, r.err));
        }
        ModeDetection d;
        const std::string text = detail::utf8_drop_invalid(r.out);
        // One marker is enough: a listing with only libx265 misses the first name, matches the
        // second and gives GPL. LGPL is concluded from finding neither, which is why a run with a
        // nonzero code never gets this far.
        for (const char* marker : {"libx264", "libx265"}) {
            if (text.find(marker) != std::string::npos) {
                out << "[mode-detect] Found GPL encoder: " << marker << std::endl;
                d.mode = FFmpegMode::GPL;
                return d;
            }
        }
        out << "[mode-detect] No GPL encoders found - mode is LGPL" << std::endl;
        d.mode = FFmpegMode::LGPL;
        return d;
    } catch (const TimeoutExpired&) {
        return no_answer(out, "FFmpeg command timed out", exe, "FFmpeg command timed out");
    } catch (const ProcessStartError& e) {
        return no_answer(out, std::string("Error checking encoders: ") + e.what(), exe,
                         std::strerror(e.error_number()));
    } catch (const std::exception& e) {
        return no_answer(out, std::string("Error checking encoders: ") + e.what(), exe, e.what());
    }
}

// The text promises that nothing was changed, so it fits only where the caller stops before its
// first change.
std::string unknown_mode_message(const ModeDetection& detection) {
    return "Cannot tell the installed FFmpeg mode (" + detection.failure + "); nothing was changed";
}

std::optional<FFmpegMode> check_current_mode() { return get_current_mode(); }

// The lambda picks the overload without arguments and runs the detection anew at each call;
// registering starts no process.
void register_with_toolchain() { set_mode_detector([] { return get_current_mode(); }); }

}  // namespace qvr::ffmpegdl
