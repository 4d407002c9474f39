#pragma once
// The developer runner's options and their parser: one optional positional input,
// "--opt value", "--opt=value", "-oVALUE", unambiguous prefixes of long options, the
// last of repeated options wins, typed values (whole and real numbers), a list of
// allowed orientations, help on -h/--help and usage errors with status 2. Parsing is
// pure: it returns what to print and the status.

#include <optional>
#include <string>
#include <vector>

#include "platform/arg_parser.h"

namespace qvr::runner {

inline constexpr const char* DEFAULT_MODEL = "QVR-16inch-Portrait-Flipped";
inline constexpr const char* DEFAULT_CODEC = "libx264";
inline constexpr long long DEFAULT_AUDIO_SR = 48000;
inline constexpr const char* DEFAULT_ORIENTATION = "portrait";
inline constexpr bool DEFAULT_DISABLE_ROTATION = false;
inline constexpr bool DEFAULT_FLIP180 = true;
const std::vector<std::string>& DEFAULT_EXTS();

extern const char* const kDescription;

struct RunnerArgs {
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::string config = "config.json";
    std::string model_name = DEFAULT_MODEL;
    std::optional<long long> width;
    std::optional<long long> height;
    std::string codec = DEFAULT_CODEC;
    long long audio_samplerate = DEFAULT_AUDIO_SR;
    std::optional<double> fps;
    std::string orientation = DEFAULT_ORIENTATION;
    bool disable_rotation = DEFAULT_DISABLE_ROTATION;
    bool flip180 = DEFAULT_FLIP180;
    long long max = 0;
    std::string exts;  // DEFAULT_EXTS joined with ","
    bool verbose = false;

    RunnerArgs();
};

struct ParseResult {
    using Kind = argparse::Result::Kind;  // Options, Help or UsageError
    Kind kind = Kind::Options;
    RunnerArgs args;   // meaningful for Kind::Options
    std::string text;  // Help: the help text (stdout); UsageError: usage and error line (stderr)
    int status = 0;    // 0 for Options and Help, 2 for UsageError
};

// Parses the arguments after the program name; prog is the name shown in the usage
// and error lines, width the formatting width (terminal columns minus two).
ParseResult parse_args(const std::vector<std::string>& args, const std::string& prog, int width);

std::string format_usage(const std::string& prog, int width);
std::string format_help(const std::string& prog, int width);

// Formatting width from $COLUMNS or the terminal on stdout, else 80 columns; minus two.
int help_width();

}  // namespace qvr::runner
