/*
 * Keeps the options in one table, from which the parser, the usage line and the help text all
 * work, so the three stay in step. parse_command_line hands the arguments to the shared parser,
 * copies its kind, text and status, and lets apply() turn the parsed values into CliOptions
 * fields. The values are applied in the order the parser returns them, so a later one for the same
 * option overwrites the earlier.
 */
#include "cli/cli_options.h"

#include "platform/arg_parser.h"

namespace qvr::cli {

const char* const kDescription =
    "QVREncoder - Command-line tool for encoding videos for Corvane Displays";

const char* const kEpilog =
    "\n"
    "Examples:\n"
    "  # GUI mode (default - no arguments)\n"
    "  QVREncoder.exe\n"
    "  \n"
    "  # List available models\n"
    "  QVREncoder.exe --print-models\n"
    "  \n"
    "  # CLI mode - single file (auto-detected)\n"
    "  QVREncoder.exe --input video.mp4 --model \"QVR-27inch-Portrait\"\n"
    "  \n"
    "  # CLI mode - folder (auto-detected)\n"
    "  QVREncoder.exe --input /path/to/videos --model \"QVR-27inch-Portrait\" --output /path/to/output\n"
    "  \n"
    "  # CLI mode with options\n"
    "  QVREncoder.exe --input video.mp4 --model \"QVR-27inch-Portrait\" --fps30 --disable-rotation\n"
    "            ";

namespace {

// Ids that tie a table row to its case in apply(). A new option needs an entry here, a row in
// spec() and a case there; without the case its value is silently dropped by the default branch.
enum Field {
    Help, PrintModels, Input, Output, Model, Fps30, DisableRotation, Flip180,
    IsQvrReady, EnableFilters, DownloadFfmpeg, FfmpegMode, DisableCliProgress
};

using argparse::ValueType;

// Built on the first call and kept until the program ends. The language makes the initialisation
// of a local static thread-safe, and the returned reference stays valid for later calls.
const argparse::Spec& spec() {
    static const argparse::Spec s = [] {
        argparse::Spec sp;
        sp.options = {
            {Help, {"-h", "--help"}, ValueType::Help, "", {}, "show this help message and exit"},
            {PrintModels, {"--print-models"}, ValueType::Flag, "", {},
             "Print all available models from config.json and exit"},
            {Input, {"--input"}, ValueType::Text, "INPUT", {},
             "Input file path (for file mode) or folder path (for folder mode)"},
            {Output, {"--output"}, ValueType::Text, "OUTPUT", {},
             "Output folder path (optional; default: QVREncoder_Output in same directory as input)"},
            {Model, {"--model"}, ValueType::Text, "MODEL", {},
             "Model name from config.json (e.g., 'QVR-27inch-Portrait', 'QVR-16inch-Portrait')"},
            {Fps30, {"--fps30"}, ValueType::Flag, "", {}, "Force output to 30fps"},
            {DisableRotation, {"--disable-rotation"}, ValueType::Flag, "", {},
             "Disable automatic rotation (use for pre-rotated videos)"},
            {Flip180, {"--flip180"}, ValueType::Flag, "", {}, "Flip video 180 degrees"},
            {IsQvrReady, {"--is-qvr-ready"}, ValueType::Flag, "", {},
             "Validate video(s) against QVR preset specifications and output JSON report to console"},
            {EnableFilters, {"--enable-filters"}, ValueType::Flag, "", {},
             "Enable OpenGL filter processing (VemtoToQVR filtering)"},
            {DownloadFfmpeg, {"--download-ffmpeg"}, ValueType::Flag, "", {},
             "Download FFmpeg binaries for your platform"},
            {FfmpegMode, {"--ffmpeg-mode"}, ValueType::Text, "{lgpl,gpl}", {"lgpl", "gpl"},
             "FFmpeg build mode: lgpl (default, smaller, faster download) or gpl (includes x265 for "
             "better HEVC performance)"},
            {DisableCliProgress, {"--disable-cli-progress"}, ValueType::Flag, "", {},
             "Disable per-frame progress output during encoding (useful for testing)"},
        };
        sp.description = kDescription;
        sp.epilog = kEpilog;
        sp.break_on_hyphens = true;
        return sp;
    }();
    return s;
}

// Flags can only be switched on here; none is ever set back to false. An option that was not given
// leaves its field alone, so input, output and model stay nullopt and ffmpeg_mode stays "lgpl".
void apply(CliOptions& o, const argparse::Value& v) {
    switch (v.id) {
        case PrintModels: o.print_models = true; break;
        case Input: o.input = v.text; break;
        case Output: o.output = v.text; break;
        case Model: o.model = v.text; break;
        case Fps30: o.fps30 = true; break;
        case DisableRotation: o.disable_rotation = true; break;
        case Flip180: o.flip180 = true; break;
        case IsQvrReady: o.is_qvr_ready = true; break;
        case EnableFilters: o.enable_filters = true; break;
        case DownloadFfmpeg: o.download_ffmpeg = true; break;
        case FfmpegMode: o.ffmpeg_mode = v.text; break;
        case DisableCliProgress: o.disable_cli_progress = true; break;
        // Help has no field in CliOptions; the caller learns of it from the result's kind.
        default: break;
    }
}

}  // namespace

std::string format_usage(int width) { return argparse::format_usage(spec(), kProgramName, width); }

std::string format_help(int width) { return argparse::format_help(spec(), kProgramName, width); }

int help_width() { return argparse::help_width(); }

ParseResult parse_command_line(const std::vector<std::string>& args, int width) {
    const auto parsed = argparse::parse(spec(), args, kProgramName, width);
    ParseResult result;
    result.kind = parsed.kind;
    result.text = parsed.text;
    result.status = parsed.status;
    // For --input a.mp4 --fps30 this sets input to "a.mp4" and fps30 to true. The loop runs for
    // each kind of result, so the kind must be checked before the options are used.
    for (const auto& v : parsed.values) apply(result.options, v);
    return result;
}

}  // namespace qvr::cli
