#pragma once
// A table-driven command-line parser that behaves like a classic long-option parser:
// "--opt value", "--opt=value", "-oVALUE", unambiguous prefixes of long options, the
// last of repeated options wins, typed values (text, whole and real numbers), lists of
// allowed values, help on the help option and usage errors with status 2. At most one
// optional positional argument. Parsing is pure: it returns what to print and the status.
// Each program keeps its own table and maps the parsed values onto its own options.

#include <optional>
#include <string>
#include <vector>

namespace qvr::argparse {

enum class ValueType { Help, Flag, Text, Int, Float };

struct Option {
    int id = 0;                        // the program's own field number
    std::vector<std::string> names;    // option strings as listed; empty for the positional
    ValueType type = ValueType::Flag;
    std::string metavar;               // shown value (the positional's name)
    std::vector<std::string> choices;  // allowed values, if any
    std::string help;
};

struct Spec {
    std::vector<Option> options;  // in listing order
    std::string description;
    std::string epilog;           // printed as written after the options, if not empty
    // Help texts may wrap after a hyphen between a letter or digit and a letter.
    bool break_on_hyphens = false;
    // The ambiguity message names the argument without its "=value" part.
    bool ambiguity_without_value = false;
};

// One value given on the command line, in order of appearance.
struct Value {
    int id = 0;
    std::string text;     // Text (and the given text of numbers)
    long long whole = 0;  // Int
    double real = 0.0;    // Float
};

struct Result {
    enum class Kind { Options, Help, UsageError };
    Kind kind = Kind::Options;
    std::vector<Value> values;  // meaningful for Kind::Options; flags have only the id
    std::string text;           // Help: the help text (stdout); UsageError: usage and error line (stderr)
    int status = 0;             // 0 for Options and Help, 2 for UsageError
};

// Parses the arguments after the program name; prog is the name shown in the usage
// and error lines, width the formatting width (terminal columns minus two).
Result parse(const Spec& spec, const std::vector<std::string>& args, const std::string& prog, int width);

// The usage line(s) and the full help text, each ending with a line break.
std::string format_usage(const Spec& spec, const std::string& prog, int width);
std::string format_help(const Spec& spec, const std::string& prog, int width);

// Formatting width from $COLUMNS or the terminal on stdout, else 80 columns; minus two.
int help_width();

}  // namespace qvr::argparse
