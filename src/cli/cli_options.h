#pragma once
// The command line's options and their parser. The parser behaves like a classic
// long-option parser: "--opt value" or "--opt=value", unambiguous prefixes of long
// options, the last of repeated options wins, help on -h/--help, usage errors with
// status 2. Parsing itself is pure: it returns what to print and the status.

#include <optional>
#include <string>
#include <vector>

#include "platform/arg_parser.h"

namespace qvr {

struct CliOptions {
    bool print_models = false;
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::string> model;
    bool fps30 = false;
    bool disable_rotation = false;
    bool flip180 = false;
    bool is_qvr_ready = false;
    bool enable_filters = false;
    bool download_ffmpeg = false;
    std::string ffmpeg_mode = "lgpl";
    bool disable_cli_progress = false;
    // "file" or "folder"; set just before the batch run.
    std::optional<std::string> mode;
};

namespace cli {

// Name shown in the usage and error lines, whatever the executable is called.
inline constexpr const char* kProgramName = "QVREncoder.exe";
extern const char* const kDescription;
extern const char* const kEpilog;

struct ParseResult {
    using Kind = argparse::Result::Kind;  // Options, Help or UsageError
    Kind kind = Kind::Options;
    CliOptions options;   // meaningful for Kind::Options
    std::string text;     // Help: the help text (stdout); UsageError: usage + error line (stderr)
    int status = 0;       // 0 for Options and Help, 2 for UsageError
};

// Parses the arguments after the program name. width is the formatting width
// (terminal columns minus two).
ParseResult parse_command_line(const std::vector<std::string>& args, int width);

// The full help text and the usage line(s), each ending with a line break.
std::string format_help(int width);
std::string format_usage(int width);

// Formatting width from $COLUMNS or the terminal on stdout, else 80 columns; minus two.
int help_width();

}  // namespace cli
}  // namespace qvr
