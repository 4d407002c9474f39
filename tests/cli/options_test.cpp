// Option parsing: the argument table (values, abbreviations, "=", last value wins),
// usage errors with their messages and status, and the help layout.
#include <gtest/gtest.h>

#include "cli/cli_options.h"

namespace {

using qvr::cli::ParseResult;
using qvr::cli::parse_command_line;

// Compared character for character with the parser's help text, so the spaces on the seemingly
// blank lines under "Examples:" and before the closing delimiter count. An editor that strips
// trailing whitespace would break the test. Descriptions start at column 24. "--ffmpeg-mode
// {lgpl,gpl}" and "--disable-cli-progress" leave no gap before that column, so their descriptions
// begin on the next line. The examples keep their own line breaks, even past 78 columns.
const char* const kHelp78 = R"HELP(usage: QVREncoder.exe [-h] [--print-models] [--input INPUT] [--output OUTPUT]
                      [--model MODEL] [--fps30] [--disable-rotation]
                      [--flip180] [--is-qvr-ready] [--enable-filters]
                      [--download-ffmpeg] [--ffmpeg-mode {lgpl,gpl}]
                      [--disable-cli-progress]

QVREncoder - Command-line tool for encoding videos for Corvane Displays

options:
  -h, --help            show this help message and exit
  --print-models        Print all available models from config.json and exit
  --input INPUT         Input file path (for file mode) or folder path (for
                        folder mode)
  --output OUTPUT       Output folder path (optional; default:
                        QVREncoder_Output in same directory as input)
  --model MODEL         Model name from config.json (e.g., 'QVR-27inch-
                        Portrait', 'QVR-16inch-Portrait')
  --fps30               Force output to 30fps
  --disable-rotation    Disable automatic rotation (use for pre-rotated
                        videos)
  --flip180             Flip video 180 degrees
  --is-qvr-ready        Validate video(s) against QVR preset specifications
                        and output JSON report to console
  --enable-filters      Enable OpenGL filter processing (VemtoToQVR filtering)
  --download-ffmpeg     Download FFmpeg binaries for your platform
  --ffmpeg-mode {lgpl,gpl}
                        FFmpeg build mode: lgpl (default, smaller, faster
                        download) or gpl (includes x265 for better HEVC
                        performance)
  --disable-cli-progress
                        Disable per-frame progress output during encoding
                        (useful for testing)

Examples:
  # GUI mode (default - no arguments)
  QVREncoder.exe
  
  # List available models
  QVREncoder.exe --print-models
  
  # CLI mode - single file (auto-detected)
  QVREncoder.exe --input video.mp4 --model "QVR-27inch-Portrait"
  
  # CLI mode - folder (auto-detected)
  QVREncoder.exe --input /path/to/videos --model "QVR-27inch-Portrait" --output /path/to/output
  
  # CLI mode with options
  QVREncoder.exe --input video.mp4 --model "QVR-27inch-Portrait" --fps30 --disable-rotation
            
)HELP";

// The same usage block wrapped for 48 columns. Continuation lines are indented by 22, the length
// of "usage: QVREncoder.exe ". An item joins a line while it fits: "[--model MODEL] [--fps30]"
// ends at 47, while "[--flip180] [--is-qvr-ready]" would need 50 and is split.
const char* const kUsage48 = R"HELP(usage: QVREncoder.exe [-h] [--print-models]
                      [--input INPUT]
                      [--output OUTPUT]
                      [--model MODEL] [--fps30]
                      [--disable-rotation]
                      [--flip180]
                      [--is-qvr-ready]
                      [--enable-filters]
                      [--download-ffmpeg]
                      [--ffmpeg-mode {lgpl,gpl}]
                      [--disable-cli-progress]
)HELP";

TEST(CliOptionParser, HelpIsLaidOutWithFixedDescriptionAndExamples) {
    // "--h" is enough as an abbreviation because no other long option starts with h.
    for (const char* flag : {"-h", "--help", "--he", "--h"}) {
        auto r = parse_command_line({flag}, 78);
        ASSERT_EQ(r.kind, ParseResult::Kind::Help) << flag;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, kHelp78) << flag;
    }
    EXPECT_EQ(qvr::cli::format_usage(48), kUsage48);
}

TEST(CliOptionParser, HelpWinsOverUnknownArgumentsButNotOverEarlierErrors) {
    // Unknown arguments are collected rather than rejected on the spot, so parsing still reaches
    // --help.
    EXPECT_EQ(parse_command_line({"--bogus", "stray", "--help"}, 78).kind, ParseResult::Kind::Help);
    // Arguments are consumed left to right: --help ends the parse before the bad value is looked
    // at. With the order swapped, as in the next check, the bad value is reached first.
    EXPECT_EQ(parse_command_line({"--help", "--ffmpeg-mode", "GPL"}, 78).kind, ParseResult::Kind::Help);
    EXPECT_EQ(parse_command_line({"--ffmpeg-mode", "GPL", "--help"}, 78).kind, ParseResult::Kind::UsageError);
    // An ambiguous prefix is found before anything is consumed.
    EXPECT_EQ(parse_command_line({"--help", "--d"}, 78).kind, ParseResult::Kind::UsageError);
}

TEST(CliOptionParser, ValuesFlagsAbbreviationsAndLastValueWins) {
    // Each abbreviation is a prefix of exactly one option: "--is" is long enough where "--i" would
    // also match --input, and "--disable-r" and "--disable-c" differ only in their last letter.
    // "-" and "-5" are accepted as values despite the leading dash. --input and --model are given
    // twice, so the later "-5" and "M2" must replace "a.mp4" and "M1".
    auto r = parse_command_line({"--input=a.mp4", "--mod", "M1", "--model=M2", "--print", "--fps", "--disable-r",
                                 "--flip", "--is", "--enable", "--download", "--ffmpeg-mode=gpl", "--disable-c",
                                 "--out", "-", "--input", "-5"},
                                78);
    ASSERT_EQ(r.kind, ParseResult::Kind::Options) << r.text;
    const auto& o = r.options;
    EXPECT_EQ(o.input, "-5");
    EXPECT_EQ(o.model, "M2");
    EXPECT_EQ(o.output, "-");
    EXPECT_TRUE(o.print_models && o.fps30 && o.disable_rotation && o.flip180 && o.is_qvr_ready &&
                o.enable_filters && o.download_ffmpeg && o.disable_cli_progress);
    EXPECT_EQ(o.ffmpeg_mode, "gpl");
    // Stays unset even though every option in the usage text except help was given.
    EXPECT_FALSE(o.mode.has_value());

    auto d = parse_command_line({}, 78);
    ASSERT_EQ(d.kind, ParseResult::Kind::Options);
    EXPECT_FALSE(d.options.input || d.options.output || d.options.model);
    EXPECT_FALSE(d.options.print_models || d.options.download_ffmpeg || d.options.fps30);
    EXPECT_EQ(d.options.ffmpeg_mode, "lgpl");

    // An equals sign with nothing after it still supplies a value, so the input is set but empty.
    // A bare --input is a usage error instead.
    auto e = parse_command_line({"--input="}, 78);
    ASSERT_EQ(e.kind, ParseResult::Kind::Options);
    EXPECT_EQ(e.options.input, "");
}

TEST(CliOptionParser, UsageErrorsNameTheProblemAndEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Unknown arguments are listed together in their given order, without the recognised ones:
    // "--bogus x --fps30" reports "--bogus x". After "--" even "--input" counts as a stray
    // argument. An option name is not taken as a value, so "--model --fps30" lacks one. Choices
    // are case-sensitive. Ambiguous matches are listed in the order of the help text, and
    // "--dis=1" is matched on "--dis" but quoted whole.
    const std::vector<Case> cases = {
        {{"stray"}, "unrecognized arguments: stray"},
        {{"--bogus", "x", "--fps30"}, "unrecognized arguments: --bogus x"},
        {{"-x"}, "unrecognized arguments: -x"},
        {{"--", "--input", "a"}, "unrecognized arguments: -- --input a"},
        {{"--input"}, "argument --input: expected one argument"},
        {{"--model", "--fps30"}, "argument --model: expected one argument"},
        {{"--ffmpeg-mode", "GPL"}, "argument --ffmpeg-mode: invalid choice: 'GPL' (choose from 'lgpl', 'gpl')"},
        {{"--ffmpeg-mode=x"}, "argument --ffmpeg-mode: invalid choice: 'x' (choose from 'lgpl', 'gpl')"},
        {{"--i", "x"}, "ambiguous option: --i could match --input, --is-qvr-ready"},
        {{"--d"}, "ambiguous option: --d could match --disable-rotation, --download-ffmpeg, --disable-cli-progress"},
        {{"--dis=1"}, "ambiguous option: --dis=1 could match --disable-rotation, --disable-cli-progress"},
        {{"--fps30=1"}, "argument --fps30: ignored explicit argument '1'"},
        {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args, 78);
        // ASSERT leaves the whole test, so the remaining cases do not run after a wrong kind. The
        // message tells which case it was.
        ASSERT_EQ(r.kind, ParseResult::Kind::UsageError) << c.message;
        EXPECT_EQ(r.status, 2);
        // The usage block must be built for the same width as the parse above, since it precedes
        // the error line in the expected text.
        EXPECT_EQ(r.text, qvr::cli::format_usage(78) + "QVREncoder.exe: error: " + c.message + "\n");
    }
}

}  // namespace
