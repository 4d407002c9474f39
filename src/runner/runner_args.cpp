#include "runner/runner_args.h"

#include "platform/pyformat.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

namespace qvr::runner {

const std::vector<std::string>& DEFAULT_EXTS() {
    static const std::vector<std::string> exts = {".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"};
    return exts;
}

const char* const kDescription = "Batch runner for ffmpegUtils.WorkerThread (no GUI).";

RunnerArgs::RunnerArgs() {
    for (size_t i = 0; i < DEFAULT_EXTS().size(); ++i) exts += (i ? "," : "") + DEFAULT_EXTS()[i];
}

namespace {

enum class Field { Help, Input, Output, Config, ModelName, Width, Height, Codec, AudioSr, Fps, Orientation,
                   DisableRotation, Flip180, Max, Exts, Verbose };
enum class ValueType { None, Text, Int, Float };

struct OptionDef {
    Field field;
    std::vector<std::string> names;  // option strings; empty for the positional
    ValueType type;
    std::string metavar;
    std::vector<std::string> choices;
    std::string help;
};

const std::vector<OptionDef>& option_table() {
    static const std::vector<OptionDef> table = {
        {Field::Help, {"-h", "--help"}, ValueType::None, "", {}, "show this help message and exit"},
        {Field::Input, {}, ValueType::Text, "input", {}, "Input file or folder"},
        {Field::Output, {"-o", "--output"}, ValueType::Text, "OUTPUT", {},
         "Output folder (default: <input>/QVREncoder_Output)"},
        {Field::Config, {"--config"}, ValueType::Text, "CONFIG", {}, "Config JSON (default: config.json)"},
        {Field::ModelName, {"--model-name"}, ValueType::Text, "MODEL_NAME", {}, "Model name from config.json"},
        {Field::Width, {"--width"}, ValueType::Int, "WIDTH", {}, "Override output width"},
        {Field::Height, {"--height"}, ValueType::Int, "HEIGHT", {}, "Override output height"},
        {Field::Codec, {"--codec"}, ValueType::Text, "CODEC", {}, "libx264 | libx265 | mpeg4"},
        {Field::AudioSr, {"--audio-samplerate"}, ValueType::Int, "AUDIO_SAMPLERATE", {}, "Audio sample rate"},
        {Field::Fps, {"--fps"}, ValueType::Float, "FPS", {}, "Force framerate (e.g., 30)"},
        {Field::Orientation, {"--orientation"}, ValueType::Text, "{portrait,landscape}", {"portrait", "landscape"},
         "Orientation (used if model doesn\u2019t specify)"},
        {Field::DisableRotation, {"--disable-rotation"}, ValueType::None, "", {},
         "Disable 90\u00b0 rotation even if auto-rotation selects it"},
        {Field::Flip180, {"--flip180"}, ValueType::None, "", {}, "Apply 180\u00b0 flip when no 90\u00b0 rotation is used"},
        {Field::Max, {"--max"}, ValueType::Int, "MAX", {}, "Process at most N files (0=all)"},
        {Field::Exts, {"--exts"}, ValueType::Text, "EXTS", {}, "Comma-separated extensions to include"},
        {Field::Verbose, {"--verbose"}, ValueType::None, "", {}, "Print worker log messages"},
    };
    return table;
}

bool is_positional(const OptionDef& o) { return o.names.empty(); }

std::vector<std::pair<std::string, const OptionDef*>> option_strings() {
    std::vector<std::pair<std::string, const OptionDef*>> out;
    for (const auto& opt : option_table())
        for (const auto& n : opt.names) out.emplace_back(n, &opt);
    return out;
}

const OptionDef* find_exact(const std::string& s) {
    for (const auto& [n, opt] : option_strings())
        if (n == s) return opt;
    return nullptr;
}

std::string display_name(const OptionDef& opt) {
    if (is_positional(opt)) return opt.metavar;
    std::string out;
    for (size_t i = 0; i < opt.names.size(); ++i) out += (i ? "/" : "") + opt.names[i];
    return out;
}

// Characters, not bytes: the help texts hold a few non-ASCII letters.
size_t text_len(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

std::vector<std::string> wrap_words(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto& w : words_of(text)) {
        if (!line.empty() && text_len(line) + 1 + text_len(w) > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Parts after "usage: <prog>", wrapped like a classic parser: options first, then the
// positional on a line of its own when the whole does not fit.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, size_t indent_len, size_t first_len,
                                     size_t width) {
    std::vector<std::string> lines;
    std::string line;
    size_t line_len = first_len;
    for (const auto& part : parts) {
        if (!line.empty() && line_len + 1 + part.size() > width) {
            lines.push_back(line);
            line.clear();
            line_len = indent_len - 1;
        }
        line += (line.empty() ? "" : " ") + part;
        line_len += part.size() + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string usage_body(const std::string& prog, int width) {
    const std::string prefix = "usage: ";
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& opt : option_table()) {
        if (is_positional(opt)) {
            pos_parts.push_back("[" + opt.metavar + "]");
        } else {
            std::string s = opt.names.front();
            if (opt.type != ValueType::None) s += " " + opt.metavar;
            opt_parts.push_back("[" + s + "]");
        }
    }
    std::string joined = prog;
    for (const auto& p : opt_parts) joined += " " + p;
    for (const auto& p : pos_parts) joined += " " + p;
    const size_t text_width = static_cast<size_t>(std::max(width, 11));
    if (prefix.size() + joined.size() <= text_width) return prefix + joined + "\n";

    std::vector<std::string> lines;
    if (prefix.size() + prog.size() <= 0.75 * text_width) {
        const std::string indent(prefix.size() + prog.size() + 1, ' ');
        std::vector<std::string> first = {prog};
        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
        auto a = usage_lines(first, indent.size(), prefix.size() - 1, text_width);
        for (size_t i = 0; i < a.size(); ++i) lines.push_back(i == 0 ? a[i] : indent + a[i]);
        for (const auto& l : usage_lines(pos_parts, indent.size(), indent.size() - 1, text_width))
            lines.push_back(indent + l);
    } else {
        const std::string indent(prefix.size(), ' ');
        lines.push_back(prog);
        std::vector<std::string> rest = opt_parts;
        rest.insert(rest.end(), pos_parts.begin(), pos_parts.end());
        for (const auto& l : usage_lines(rest, indent.size(), indent.size() - 1, text_width))
            lines.push_back(indent + l);
    }
    std::string out = prefix;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out + "\n";
}

std::string invocation(const OptionDef& opt) {
    if (is_positional(opt)) return opt.metavar;
    std::string inv;
    for (size_t i = 0; i < opt.names.size(); ++i) {
        inv += (i ? ", " : "") + opt.names[i];
        if (opt.type != ValueType::None) inv += " " + opt.metavar;
    }
    return inv;
}

struct Classified {
    enum class Kind { Positional, Option, Unknown } kind = Kind::Positional;
    const OptionDef* opt = nullptr;
    std::optional<std::string> explicit_value;
};

struct UsageFailure {
    std::string message;
};

bool looks_negative_number(const std::string& s) {
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(s, re);
}

Classified classify(const std::string& arg) {
    Classified c;
    if (arg.empty() || arg[0] != '-' || arg == "-") return c;
    if (const auto* opt = find_exact(arg)) {
        c.kind = Classified::Kind::Option;
        c.opt = opt;
        return c;
    }
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
        if (const auto* opt = find_exact(arg.substr(0, eq))) {
            c.kind = Classified::Kind::Option;
            c.opt = opt;
            c.explicit_value = arg.substr(eq + 1);
            return c;
        }
    }
    std::vector<std::pair<std::string, Classified>> matches;
    if (arg.size() > 1 && arg[1] == '-') {
        const std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
        for (const auto& [name, opt] : option_strings()) {
            if (name.rfind(prefix, 0) != 0) continue;
            Classified m;
            m.kind = Classified::Kind::Option;
            m.opt = opt;
            if (eq != std::string::npos) m.explicit_value = arg.substr(eq + 1);
            matches.emplace_back(name, m);
        }
    } else {
        const std::string short_prefix = arg.substr(0, 2);
        for (const auto& [name, opt] : option_strings()) {
            Classified m;
            m.kind = Classified::Kind::Option;
            m.opt = opt;
            if (name == short_prefix) {
                m.explicit_value = arg.substr(2);
                matches.emplace_back(name, m);
            } else if (name.rfind(arg, 0) == 0) {
                matches.emplace_back(name, m);
            }
        }
    }
    if (matches.size() > 1) {
        std::string names;
        for (size_t i = 0; i < matches.size(); ++i) names += (i ? ", " : "") + matches[i].first;
        throw UsageFailure{"ambiguous option: " + (eq == std::string::npos ? arg : arg.substr(0, eq)) +
                           " could match " + names};
    }
    if (matches.size() == 1) return matches.front().second;
    if (looks_negative_number(arg) || arg.find(' ') != std::string::npos) return c;
    c.kind = Classified::Kind::Unknown;
    return c;
}

std::string py_quote(const std::string& s) {
    const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = use_double ? '"' : '\'';
    std::string out(1, q);
    for (char ch : s) {
        if (ch == '\\') out += "\\\\";
        else if (ch == q) { out += '\\'; out += ch; }
        else if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\r') out += "\\r";
        else out += ch;
    }
    return out + q;
}

void apply_flag(RunnerArgs& a, Field f) {
    switch (f) {
        case Field::DisableRotation: a.disable_rotation = true; break;
        case Field::Flip180: a.flip180 = true; break;
        case Field::Verbose: a.verbose = true; break;
        default: break;
    }
}

void apply_value(RunnerArgs& a, const OptionDef& opt, const std::string& v) {
    long long i = 0;
    double d = 0.0;
    if (opt.type == ValueType::Int && !pyformat::parse_int_text(v, i))
        throw UsageFailure{"argument " + display_name(opt) + ": invalid int value: " + py_quote(v)};
    if (opt.type == ValueType::Float && !pyformat::parse_float_text(v, d))
        throw UsageFailure{"argument " + display_name(opt) + ": invalid float value: " + py_quote(v)};
    if (!opt.choices.empty() && std::find(opt.choices.begin(), opt.choices.end(), v) == opt.choices.end()) {
        std::string choices;
        for (size_t k = 0; k < opt.choices.size(); ++k) choices += (k ? ", " : "") + py_quote(opt.choices[k]);
        throw UsageFailure{"argument " + display_name(opt) + ": invalid choice: " + py_quote(v) + " (choose from " +
                           choices + ")"};
    }
    switch (opt.field) {
        case Field::Input: a.input = v; break;
        case Field::Output: a.output = v; break;
        case Field::Config: a.config = v; break;
        case Field::ModelName: a.model_name = v; break;
        case Field::Width: a.width = i; break;
        case Field::Height: a.height = i; break;
        case Field::Codec: a.codec = v; break;
        case Field::AudioSr: a.audio_samplerate = i; break;
        case Field::Fps: a.fps = d; break;
        case Field::Orientation: a.orientation = v; break;
        case Field::Max: a.max = i; break;
        case Field::Exts: a.exts = v; break;
        default: break;
    }
}

const OptionDef& positional_def() {
    for (const auto& o : option_table())
        if (is_positional(o)) return o;
    throw std::logic_error("no positional argument");
}

}  // namespace

std::string format_usage(const std::string& prog, int width) { return usage_body(prog, width); }

std::string format_help(const std::string& prog, int width) {
    width = std::max(width, 11);
    const int max_help_position = std::min(24, std::max(width - 20, 4));
    size_t longest = 0;
    for (const auto& opt : option_table()) longest = std::max(longest, text_len(invocation(opt)) + 2);
    const size_t help_position = std::min<size_t>(longest + 2, static_cast<size_t>(max_help_position));
    const size_t help_width = static_cast<size_t>(std::max(width - static_cast<int>(help_position), 11));
    const size_t action_width = help_position - 2 - 2;

    auto section = [&](bool positional) {
        std::string out;
        for (const auto& opt : option_table()) {
            if (is_positional(opt) != positional) continue;
            const std::string inv = invocation(opt);
            const auto lines = wrap_words(opt.help, help_width);
            std::string head = "  " + inv;
            if (text_len(inv) <= action_width) {
                head += std::string(help_position - 2 - text_len(inv), ' ');
                out += head + (lines.empty() ? "" : lines.front()) + "\n";
            } else {
                out += head + "\n";
                if (!lines.empty()) out += std::string(help_position, ' ') + lines.front() + "\n";
            }
            for (size_t k = 1; k < lines.size(); ++k) out += std::string(help_position, ' ') + lines[k] + "\n";
        }
        return out;
    };

    std::string out = usage_body(prog, width);
    out += "\n";
    out += kDescription;
    out += "\n\npositional arguments:\n" + section(true);
    out += "\noptions:\n" + section(false);
    return out;
}

int help_width() {
    int columns = 0;
    if (const char* env = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end && *end == '\0' && v > 0) columns = static_cast<int>(v);
    }
    if (columns <= 0) {
        struct winsize ws {};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
    }
    if (columns <= 0) columns = 80;
    return columns - 2;
}

ParseResult parse_args(const std::vector<std::string>& args, const std::string& prog, int width) {
    ParseResult result;
    try {
        std::vector<Classified> kinds;
        std::vector<bool> separator(args.size(), false);
        bool after_separator = false;
        for (size_t i = 0; i < args.size(); ++i) {
            if (after_separator) {
                kinds.push_back(Classified{});
            } else if (args[i] == "--") {
                kinds.push_back(Classified{});
                separator[i] = true;
                after_separator = true;
            } else {
                kinds.push_back(classify(args[i]));
            }
        }
        RunnerArgs parsed;
        bool have_input = false;
        std::vector<std::string> extras;
        for (size_t i = 0; i < args.size(); ++i) {
            const auto& c = kinds[i];
            if (separator[i]) continue;
            if (c.kind == Classified::Kind::Unknown) {
                extras.push_back(args[i]);
                continue;
            }
            if (c.kind == Classified::Kind::Positional) {
                if (have_input) {
                    extras.push_back(args[i]);
                } else {
                    apply_value(parsed, positional_def(), args[i]);
                    have_input = true;
                }
                continue;
            }
            const OptionDef& opt = *c.opt;
            if (opt.type == ValueType::None && c.explicit_value)
                throw UsageFailure{"argument " + display_name(opt) + ": ignored explicit argument " +
                                   py_quote(*c.explicit_value)};
            if (opt.field == Field::Help) {
                result.kind = ParseResult::Kind::Help;
                result.status = 0;
                result.text = format_help(prog, width);
                return result;
            }
            if (opt.type == ValueType::None) {
                apply_flag(parsed, opt.field);
                continue;
            }
            std::string value;
            if (c.explicit_value) {
                value = *c.explicit_value;
            } else if (i + 1 < args.size() && kinds[i + 1].kind == Classified::Kind::Positional && !separator[i + 1]) {
                value = args[++i];
            } else {
                throw UsageFailure{"argument " + display_name(opt) + ": expected one argument"};
            }
            apply_value(parsed, opt, value);
        }
        if (!extras.empty()) {
            std::string joined;
            for (size_t k = 0; k < extras.size(); ++k) joined += (k ? " " : "") + extras[k];
            throw UsageFailure{"unrecognized arguments: " + joined};
        }
        result.args = parsed;
        return result;
    } catch (const UsageFailure& f) {
        ParseResult r;
        r.kind = ParseResult::Kind::UsageError;
        r.status = 2;
        r.text = usage_body(prog, width) + prog + ": error: " + f.message + "\n";
        return r;
    }
}

}  // namespace qvr::runner
