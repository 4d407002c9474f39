/*
 * Turns the runner's command line into a RunnerArgs record. One option table, spec(), feeds the
 * parser, the usage line and the help text; the parser returns typed values tagged with a Field
 * id, and apply() stores each in its member. Options that were not given keep the defaults the
 * record was constructed with. Nothing is printed here: text and status go back to the caller.
 */
#include "runner/runner_args.h"

#include "platform/arg_parser.h"

namespace qvr::runner {

// A function-local static is built on first use, so the RunnerArgs constructor can rely on it at
// whatever point it runs.
const std::vector<std::string>& DEFAULT_EXTS() {
    static const std::vector<std::string> exts = {".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"};
    return exts;
}

const char* const kDescription = "Batch runner for ffmpegUtils.WorkerThread (no GUI).";

// Joins the list into ".mp4,.mov,.mkv,.avi,.m4v,.webm", the same form --exts takes, so the default
// and a given text go through the same splitting later. A given --exts replaces the whole list.
RunnerArgs::RunnerArgs() {
    for (size_t i = 0; i < DEFAULT_EXTS().size(); ++i) exts += (i ? "," : "") + DEFAULT_EXTS()[i];
}

namespace {

// Ties a row of spec() to its case in apply(). A new option needs an id here, a row there and a
// case in apply().
enum Field { Help, Input, Output, Config, ModelName, Width, Height, Codec, AudioSr, Fps, Orientation,
             DisableRotation, Flip180, Max, Exts, Verbose };

using argparse::ValueType;

// Built once by the lambda and shared by reference afterwards. The input row has no option names,
// which makes it the positional argument.
const argparse::Spec& spec() {
    static const argparse::Spec s = [] {
        argparse::Spec sp;
        sp.options = {
            {Help, {"-h", "--help"}, ValueType::Help, "", {}, "show this help message and exit"},
            {Input, {}, ValueType::Text, "input", {}, "Input file or folder"},
            {Output, {"-o", "--output"}, ValueType::Text, "OUTPUT", {},
             "Output folder (default: <input>/QVREncoder_Output)"},
            {Config, {"--config"}, ValueType::Text, "CONFIG", {}, "Config JSON (default: config.json)"},
            {ModelName, {"--model-name"}, ValueType::Text, "MODEL_NAME", {}, "Model name from config.json"},
            {Width, {"--width"}, ValueType::Int, "WIDTH", {}, "Override output width"},
            {Height, {"--height"}, ValueType::Int, "HEIGHT", {}, "Override output height"},
            {Codec, {"--codec"}, ValueType::Text, "CODEC", {}, "libx264 | libx265 | mpeg4"},
            {AudioSr, {"--audio-samplerate"}, ValueType::Int, "AUDIO_SAMPLERATE", {}, "Audio sample rate"},
            {Fps, {"--fps"}, ValueType::Float, "FPS", {}, "Force framerate (e.g., 30)"},
            {Orientation, {"--orientation"}, ValueType::Text, "{portrait,landscape}", {"portrait", "landscape"},
             "Orientation (used if model doesn\u2019t specify)"},
            {DisableRotation, {"--disable-rotation"}, ValueType::Flag, "", {},
             "Disable 90\u00b0 rotation even if auto-rotation selects it"},
            {Flip180, {"--flip180"}, ValueType::Flag, "", {}, "Apply 180\u00b0 flip when no 90\u00b0 rotation is used"},
            {Max, {"--max"}, ValueType::Int, "MAX", {}, "Process at most N files (0=all)"},
            {Exts, {"--exts"}, ValueType::Text, "EXTS", {}, "Comma-separated extensions to include"},
            {Verbose, {"--verbose"}, ValueType::Flag, "", {}, "Print worker log messages"},
        };
        sp.description = kDescription;
        sp.ambiguity_without_value = true;
        return sp;
    }();
    return s;
}

// Each value fills the one member that belongs to its type: text, whole or real. Flags carry no
// value and just set true. Width, height and fps are optionals, so "not given" stays distinct from
// 0.
void apply(RunnerArgs& a, const argparse::Value& v) {
    switch (v.id) {
        case Input: a.input = v.text; break;
        case Output: a.output = v.text; break;
        case Config: a.config = v.text; break;
        case ModelName: a.model_name = v.text; break;
        case Width: a.width = v.whole; break;
        case Height: a.height = v.whole; break;
        case Codec: a.codec = v.text; break;
        case AudioSr: a.audio_samplerate = v.whole; break;
        case Fps: a.fps = v.real; break;
        case Orientation: a.orientation = v.text; break;
        case DisableRotation: a.disable_rotation = true; break;
        case Flip180: a.flip180 = true; break;
        case Max: a.max = v.whole; break;
        case Exts: a.exts = v.text; break;
        case Verbose: a.verbose = true; break;
        default: break;
    }
}

}  // namespace

std::string format_usage(const std::string& prog, int width) { return argparse::format_usage(spec(), prog, width); }

std::string format_help(const std::string& prog, int width) { return argparse::format_help(spec(), prog, width); }

int help_width() { return argparse::help_width(); }

ParseResult parse_args(const std::vector<std::string>& args, const std::string& prog, int width) {
    const auto parsed = argparse::parse(spec(), args, prog, width);
    ParseResult result;
    result.kind = parsed.kind;
    result.text = parsed.text;
    result.status = parsed.status;
    // Applied in the parser's order over the defaults, so a later value overwrites an earlier one:
    // "--max 2 --max 5" leaves max at 5.
    for (const auto& v : parsed.values) apply(result.args, v);
    return result;
}

}  // namespace qvr::runner
