// Encoder and hardware-accelerator listings of the FFmpeg build, the HEVC encoder
// choice, and the build's version.
#include "toolchain/ffmpeg_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <regex>

#include "platform/pyformat.h"
#include "platform/utils.h"
#include "toolchain/ffmpeg_utils_shared.h"
#include "toolchain/process_registry.h"

namespace qvr::ffmpegUtils {

using ffmpeg_process_manager::_log;
using nlohmann::ordered_json;
using namespace shared;

// ------------------------------------------------------------------ listings

const std::vector<std::string> H264_ENCODERS = {"h264_nvenc", "h264_videotoolbox", "h264_qsv", "h264_amf",
                                                "h264_v4l2m2m"};
// The order is the order of preference: _detect_hw_encoder returns the first name that the build
// lists.
const std::vector<std::string> HEVC_ENCODERS = {"hevc_nvenc", "hevc_videotoolbox", "hevc_qsv", "hevc_amf",
                                                "hevc_v4l2m2m"};
// Holds the same pairs as the two sets in _codec_family_from_encoder_name, which does not read
// this table, so a new encoder has to be entered in both places.
const std::vector<std::pair<std::string, std::string>> ENCODER_FAMILIES = {
    {"libx264", "h264"},      {"h264", "h264"},         {"h264_nvenc", "h264"},  {"h264_videotoolbox", "h264"},
    {"h264_qsv", "h264"},     {"h264_amf", "h264"},     {"h264_v4l2m2m", "h264"}, {"libkvazaar", "hevc"},
    {"libx265", "hevc"},      {"h265", "hevc"},         {"x265", "hevc"},        {"hevc", "hevc"},
    {"hevc_nvenc", "hevc"},   {"hevc_videotoolbox", "hevc"}, {"hevc_qsv", "hevc"}, {"hevc_amf", "hevc"},
    {"hevc_v4l2m2m", "hevc"},
};
const std::vector<HwaccelMethod> HWACCEL_PRIORITY = {
    {"cuda", {}}, {"d3d11va", {}}, {"d3d12va", {}}, {"videotoolbox", {}}, {"qsv", {}},
};

ordered_json AvailableEncoders::to_json() const {
    ordered_json j = ordered_json::object();
    j["video"] = video;
    j["audio"] = audio;
    return j;
}

namespace {

// Runs a listing (stdout+stderr merged) and gives its text; a run that fails throws.
std::string run_list_command(const std::vector<std::string>& args, double timeout,
                             std::map<std::string, std::string> env, unsigned long flags) {
    auto opts = child_options(args, std::move(env), flags);
    opts.stdout_mode = Stdio::Pipe;
    opts.stderr_to_stdout = true;
    // The exit status is not examined: a tool that prints something and exits with a non-zero
    // status still gives its text. What leaves this function as a failure is an exception.
    auto res = run_capture(opts, timeout);
    return decode_utf8(res.out, false);
}

}  // namespace

// Turns a run that throws into a log line and an empty text, so callers see a listing without
// entries. The flags and the environment are fetched before the try, so an exception from those
// calls passes through.
std::string _run_ffmpeg_list_command(const std::vector<std::string>& args, double timeout) {
    const unsigned long flags = utils::get_creationflags();
    auto env = _get_ffmpeg_env();
    try {
        return run_list_command(args, timeout, std::move(env), flags);
    } catch (const std::exception& e) {
        // The log names the program and its first argument at most; min keeps the range valid for
        // shorter lists.
        std::vector<std::string> first(args.begin(), args.begin() + std::min<size_t>(2, args.size()));
        _log("[ffmpeg-list] Error running command " + join(first, " ") + ": " + e.what());
        return "";
    }
}

namespace {

// Lines of an encoder listing worth matching (trailing blanks removed).
std::vector<std::string> encoder_listing_lines(const std::string& text) {
    // Key lines such as " V..... = Video" stay in the result. The callers' patterns drop them,
    // because "=" cannot begin an encoder name.
    std::vector<std::string> out;
    for (const auto& raw : split_lines(text)) {
        const std::string line = rstrip(raw);
        if (line.empty()) continue;
        if (line.find("Encoders:") != std::string::npos) continue;
        if (starts_with(line, "FFmpeg")) continue;
        if (starts_with(line, "----")) continue;
        out.push_back(line);
    }
    return out;
}

}  // namespace

// Takes names of every type, subtitle encoders included, since the flags column is matched but not
// read: " V....D libx264 ..." gives "libx264". A failed run gives an empty set, while an exception
// from _ffmpeg_exe reaches the caller.
std::set<std::string> _list_ffmpeg_encoders() {
    const std::string exe = _ffmpeg_exe();
    const std::string text = _run_ffmpeg_list_command({exe, "-hide_banner", "-encoders"}, 10.0);
    static const std::regex rule(R"(^\s*[A-Za-z.]+\s+(\w+)\b)", std::regex::icase);
    std::set<std::string> names;
    for (const auto& line : encoder_listing_lines(text)) {
        std::smatch m;
        if (!std::regex_search(line, m, rule, std::regex_constants::match_continuous)) continue;
        const std::string name = strip(m[1].str());
        if (!name.empty()) names.insert(name);
    }
    return names;
}

namespace {

// The video and audio encoders of a listing's text.
AvailableEncoders encoders_of_listing(const std::string& text) {
    // The first flag must be V or A, which leaves out subtitle encoders. The name is the second
    // column, and the description after it is ignored.
    static const std::regex rule(R"(^\s*([VA])[^\s]*\s+([a-z0-9_]+)\b)", std::regex::icase);
    AvailableEncoders enc;
    for (const auto& line : encoder_listing_lines(text)) {
        std::smatch m;
        if (!std::regex_search(line, m, rule, std::regex_constants::match_continuous)) continue;
        // The pattern ignores case, so both spellings of the letter are brought to one before the
        // list is chosen.
        const std::string type = m[1].str() == "v" || m[1].str() == "V" ? "V" : "A";
        const std::string name = strip(m[2].str());
        if (name.empty()) continue;
        (type == "V" ? enc.video : enc.audio).push_back(name);
    }
    return enc;
}

}  // namespace

// Failures end in empty lists, so a caller cannot tell a failed run from a build without encoders.
// list_available_encoders keeps the two apart.
AvailableEncoders get_available_encoders() {
    try {
        const std::string exe = _ffmpeg_exe();
        return encoders_of_listing(_run_ffmpeg_list_command({exe, "-hide_banner", "-encoders"}, 10.0));
    } catch (const std::exception& e) {
        _log(std::string("[codec-detect] Error getting encoders: ") + e.what());
        return AvailableEncoders{};
    }
}

std::string listing_failure_text(const std::string& exe, const std::string& cause) {
    return "could not list the encoders of " + exe + ": " + cause;
}

// A negative code is a signal number: -9 gives "ended by signal 9". Otherwise the status is named,
// and the first non-blank line of the error output follows: 1 with "\n boom\n" gives "exit status
// 1: boom".
std::string failed_run_cause(int returncode, const std::string& error_output) {
    std::string cause = returncode < 0 ? "ended by signal " + std::to_string(-returncode)
                                       : "exit status " + std::to_string(returncode);
    for (const auto& line : split_lines(decode_utf8(error_output, true))) {
        const std::string text = strip(line);
        if (!text.empty()) return cause + ": " + text;
    }
    return cause;
}

// Empty lists mean that no ffmpeg was found, or that a run exiting with 0 listed nothing. A run
// that cannot be completed, or that fails without listing anything, throws EncoderListingError. A
// failed run that did list encoders still counts as an answer.
AvailableEncoders list_available_encoders() {
    std::string exe;
    try {
        exe = _ffmpeg_exe();
    } catch (const FileNotFoundError& e) {
        _log(std::string("[codec-detect] Error getting encoders: ") + e.what());
        return AvailableEncoders{};
    }
    // Logs and returns the error instead of throwing it, so each call site keeps a visible throw.
    // It holds exe by reference, which is already set at this point.
    const auto failed = [&exe](const std::string& cause) {
        const std::string text = listing_failure_text(exe, cause);
        _log("[codec-detect] " + text);
        return EncoderListingError(text);
    };
    RunResult run;
    try {
        // The two outputs are captured apart, unlike in run_list_command, so that a failure can
        // quote the error output alone.
        auto opts = child_options({exe, "-hide_banner", "-encoders"}, _get_ffmpeg_env(), utils::get_creationflags());
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        run = run_capture(opts, 10.0);
    } catch (const ProcessStartError& e) {
        // Gone since it was found: no FFmpeg installed, as above.
        if (e.error_number() == ENOENT) return AvailableEncoders{};
        throw failed(std::strerror(e.error_number()));
    } catch (const std::exception& e) {
        throw failed(e.what());
    }
    // The listing is read from both outputs, as a merged one would be.
    AvailableEncoders enc = encoders_of_listing(decode_utf8(run.out, false) + "\n" + decode_utf8(run.err, false));
    // A run that failed and listed nothing (a library it cannot load, say) is no build
    // without encoders.
    if (run.returncode != 0 && enc.video.empty() && enc.audio.empty())
        throw failed(failed_run_cause(run.returncode, run.err));
    return enc;
}

// Keeps the order in which ffmpeg prints the methods and skips the heading line, whatever its
// case. A failed run gives an empty list.
std::vector<std::string> _list_ffmpeg_hwaccels() {
    const std::string exe = _ffmpeg_exe();
    const std::string text = _run_ffmpeg_list_command({exe, "-hide_banner", "-hwaccels"}, 5.0);
    std::vector<std::string> out;
    for (const auto& raw : split_lines(text)) {
        const std::string line = strip(raw);
        if (line.empty()) continue;
        if (starts_with(lower(line), "hardware acceleration methods")) continue;
        out.push_back(line);
    }
    return out;
}

// Runs ffmpeg once per executable path and answers later questions from the stored set. When no
// executable is found the answer is false, and nothing is stored.
bool _ffmpeg_lists_filter(const std::string& name) {
    static std::mutex lock;
    static std::map<std::string, std::set<std::string>> listed;  // ffmpeg path -> its filters
    std::string exe;
    try {
        exe = _ffmpeg_exe();
    } catch (const std::exception&) {
        return false;
    }
    // Held across the run itself, so threads asking at the same time wait for one listing instead
    // of each starting ffmpeg.
    std::lock_guard<std::mutex> hold(lock);
    auto it = listed.find(exe);
    if (it == listed.end()) {
        const std::string text = _run_ffmpeg_list_command({exe, "-hide_banner", "-filters"}, 10.0);
        // " TSC zscale            V->V       Apply resizing, ...": flags, then the name.
        static const std::regex rule(R"(^\s*[A-Z.|]{2,4}\s+(\w+)\s+\S+->\S+)");
        std::set<std::string> names;
        for (const auto& line : split_lines(text)) {
            std::smatch m;
            // The pattern needs a field such as "V->V", so the key at the top of the listing adds
            // no names.
            if (std::regex_search(line, m, rule)) names.insert(m[1].str());
        }
        // An empty answer is not kept: the next file asks again.
        if (names.empty()) return false;
        it = listed.emplace(exe, std::move(names)).first;
    }
    return it->second.count(name) > 0;
}

// Picks by list order, not by set order: "hevc" with {hevc_amf, hevc_qsv} gives hevc_qsv. Being
// listed does not prove that the encoder opens; _detect_working_hw_encoder tries each result and
// calls again without those that failed. fmt must be lower case.
std::optional<std::string> _detect_hw_encoder(const std::string& fmt, const std::set<std::string>& encoders) {
    const std::vector<std::string>* cands = nullptr;
    if (fmt == "h264") cands = &H264_ENCODERS;
    else if (fmt == "hevc") cands = &HEVC_ENCODERS;
    if (!cands) return std::nullopt;
    for (const auto& c : *cands)
        if (encoders.count(c)) return c;
    return std::nullopt;
}

// The name is lowered first, so "HEVC_NVENC" gives "hevc". A missing name becomes an empty text,
// which is in neither set, and gives "" just as an unknown encoder does.
std::string _codec_family_from_encoder_name(const std::optional<std::string>& encoder) {
    const std::string e = lower(encoder.value_or(""));
    static const std::set<std::string> h264 = {"libx264",  "h264",     "h264_nvenc",  "h264_videotoolbox",
                                               "h264_qsv", "h264_amf", "h264_v4l2m2m"};
    static const std::set<std::string> hevc = {"libkvazaar", "libx265",           "h265",     "x265",
                                               "hevc",       "hevc_nvenc",        "hevc_qsv", "hevc_amf",
                                               "hevc_v4l2m2m", "hevc_videotoolbox"};
    if (h264.count(e)) return "h264";
    if (hevc.count(e)) return "hevc";
    return "";
}

// ------------------------------------------------------------------ HEVC choice and version

namespace {
// Quotes and brackets the names for error texts: {a, b} gives "['a', 'b']" and an empty set gives
// "[]".
std::string encoder_list_text(const std::set<std::string>& names) {
    std::string s = "[";
    bool first = true;
    for (const auto& n : names) {  // std::set is in ascending byte order
        if (!first) s += ", ";
        first = false;
        s += "'" + n + "'";
    }
    return s + "]";
}
}  // namespace

// Chooses between the software encoders libx265 and libkvazaar; hardware encoders are not
// considered. A known build mode demands its own encoder and does not fall back to the other one,
// even if that is listed. Failures leave as exceptions, never as an empty name.
std::string get_best_hevc_encoder() {
    try {
        const std::optional<FFmpegMode> mode = detect_installed_mode();
        // A listing that cannot be run is that error, not a build without encoders.
        const AvailableEncoders enc = list_available_encoders();
        const std::set<std::string> video(enc.video.begin(), enc.video.end());
        // Also reached when list_available_encoders finds no ffmpeg, since it reports that as
        // empty lists.
        if (video.empty()) {
            throw std::runtime_error(
                "CRITICAL: No video encoders detected in FFmpeg. FFmpeg installation is broken. Please run "
                "--download-ffmpeg to reinstall.");
        }
        const std::string list = encoder_list_text(video);
        // An empty mode equals neither GPL nor LGPL, so it passes both branches and reaches the
        // search for an unknown mode.
        if (mode == FFmpegMode::GPL) {
            _log("[codec-detect] GPL mode detected - REQUIRING libx265");
            if (video.count("libx265")) {
                _log("[codec-detect] Selected encoder: libx265");
                return "libx265";
            }
            throw std::runtime_error("CRITICAL: GPL FFmpeg mode detected but libx265 encoder is MISSING. Available "
                                     "encoders: " +
                                     list +
                                     ". GPL FFmpeg MUST have libx265 support. Please run --download-ffmpeg "
                                     "--ffmpeg-mode gpl to reinstall.");
        }
        if (mode == FFmpegMode::LGPL) {
            _log("[codec-detect] LGPL mode detected - REQUIRING libkvazaar");
            if (video.count("libkvazaar")) {
                _log("[codec-detect] Selected encoder: libkvazaar");
                return "libkvazaar";
            }
            throw std::runtime_error("CRITICAL: LGPL FFmpeg mode detected but libkvazaar encoder is MISSING. "
                                     "Available encoders: " +
                                     list +
                                     ". LGPL FFmpeg MUST have libkvazaar support. Please run --download-ffmpeg "
                                     "--ffmpeg-mode lgpl to reinstall.");
        }
        _log("[codec-detect] Unknown FFmpeg mode - checking for HEVC encoders");
        // Tested first, so a build of unknown mode that lists both encoders gives libkvazaar.
        if (video.count("libkvazaar")) {
            _log("[codec-detect] Selected encoder: libkvazaar");
            return "libkvazaar";
        }
        if (video.count("libx265")) {
            _log("[codec-detect] Selected encoder: libx265");
            return "libx265";
        }
        throw std::runtime_error("CRITICAL: No HEVC encoder (libkvazaar or libx265) found in FFmpeg. Available "
                                 "encoders: " +
                                 list + ". Please run --download-ffmpeg to install FFmpeg with HEVC support.");
    } catch (const std::runtime_error& e) {
        // Our own texts pass unchanged; other runtime errors get the wrapper below.
        const std::string what = e.what();
        // The prefix is how this function recognises its own errors, so a new message thrown above
        // needs it to escape the wrapper. A bare throw keeps the original exception type.
        if (starts_with(what, "CRITICAL: ")) throw;
        throw std::runtime_error("[codec-detect] Critical error detecting encoder: " + what);
    } catch (const std::exception& e) {
        // Covers exceptions outside the runtime_error branch, std::invalid_argument for example,
        // so callers can catch one type.
        throw std::runtime_error(std::string("[codec-detect] Critical error detecting encoder: ") + e.what());
    }
}

ordered_json FFmpegVersionInfo::to_json() const {
    ordered_json j = ordered_json::object();
    j["version"] = version;
    j["configuration"] = configuration;
    j["build_date"] = build_date;
    j["full_output"] = full_output;
    return j;
}

// Reads the version from the first line alone and the other fields from the lines after it. A
// field whose line is absent keeps its initial value, and an output without lines leaves just
// full_output set.
FFmpegVersionInfo parse_ffmpeg_version_output(const std::string& output) {
    FFmpegVersionInfo info;
    info.full_output = output;
    const auto lines = split_lines(output);
    if (lines.empty()) return info;
    static const std::regex ver(R"(ffmpeg version ([^\s]+))", std::regex::icase);
    static const std::regex date(R"((\d{4}-\d{2}-\d{2}))");
    std::smatch m;
    if (std::regex_search(lines[0], m, ver)) info.version = m[1].str();
    // The order here is the order in the result, whatever the order on the line: "--enable-libx265
    // --enable-gpl" gives "GPL, libx265".
    static const std::vector<std::pair<std::string, std::string>> flags = {
        {"--enable-gpl", "GPL"},
        {"--enable-version3", "GPLv3"},
        {"--enable-nonfree", "nonfree"},
        {"--enable-libx265", "libx265"},
        {"--enable-libkvazaar", "libkvazaar"},
    };
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string low = lower(line);
        if (low.find("configuration:") != std::string::npos) {
            std::vector<std::string> found;
            for (const auto& [opt, flag] : flags)
                if (line.find(opt) != std::string::npos) found.push_back(flag);
            // "Standard" means a configuration line with none of the flags above, which differs
            // from having no such line.
            info.configuration = found.empty() ? "Standard" : join(found, ", ");
        }
        if (low.find("built on") != std::string::npos || low.find("built with") != std::string::npos) {
            // A line naming just a compiler has no date in this form and leaves the field alone.
            // If several lines carry one, the last wins.
            if (std::regex_search(line, m, date)) info.build_date = m[1].str();
        }
    }
    return info;
}

// A failed run yields an empty text that is still parsed, while a missing executable is logged and
// gives default fields.
FFmpegVersionInfo get_ffmpeg_version_info() {
    try {
        const std::string exe = _ffmpeg_exe();
        const std::string output = _run_ffmpeg_list_command({exe, "-version"}, 5.0);
        return parse_ffmpeg_version_output(output);
    } catch (const std::exception& e) {
        _log(std::string("[codec-detect] Error getting FFmpeg version: ") + e.what());
        return FFmpegVersionInfo{};
    }
}

}  // namespace qvr::ffmpegUtils
