#include "cli/cli_options.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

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

enum class Field {
    Help, PrintModels, Input, Output, Model, Fps30, DisableRotation, Flip180,
    IsQvrReady, EnableFilters, DownloadFfmpeg, FfmpegMode, DisableCliProgress
};

struct OptionDef {
    Field field;
    std::vector<std::string> names;  // option strings, as listed
    bool takes_value;
    std::string metavar;             // shown value
    std::vector<std::string> choices;
    std::string help;
};

const std::vector<OptionDef>& option_table() {
    static const std::vector<OptionDef> table = {
        {Field::Help, {"-h", "--help"}, false, "", {}, "show this help message and exit"},
        {Field::PrintModels, {"--print-models"}, false, "", {},
         "Print all available models from config.json and exit"},
        {Field::Input, {"--input"}, true, "INPUT", {},
         "Input file path (for file mode) or folder path (for folder mode)"},
        {Field::Output, {"--output"}, true, "OUTPUT", {},
         "Output folder path (optional; default: QVREncoder_Output in same directory as input)"},
        {Field::Model, {"--model"}, true, "MODEL", {},
         "Model name from config.json (e.g., 'QVR-27inch-Portrait', 'QVR-16inch-Portrait')"},
        {Field::Fps30, {"--fps30"}, false, "", {}, "Force output to 30fps"},
        {Field::DisableRotation, {"--disable-rotation"}, false, "", {},
         "Disable automatic rotation (use for pre-rotated videos)"},
        {Field::Flip180, {"--flip180"}, false, "", {}, "Flip video 180 degrees"},
        {Field::IsQvrReady, {"--is-qvr-ready"}, false, "", {},
         "Validate video(s) against QVR preset specifications and output JSON report to console"},
        {Field::EnableFilters, {"--enable-filters"}, false, "", {},
         "Enable OpenGL filter processing (VemtoToQVR filtering)"},
        {Field::DownloadFfmpeg, {"--download-ffmpeg"}, false, "", {},
         "Download FFmpeg binaries for your platform"},
        {Field::FfmpegMode, {"--ffmpeg-mode"}, true, "{lgpl,gpl}", {"lgpl", "gpl"},
         "FFmpeg build mode: lgpl (default, smaller, faster download) or gpl (includes x265 for "
         "better HEVC performance)"},
        {Field::DisableCliProgress, {"--disable-cli-progress"}, false, "", {},
         "Disable per-frame progress output during encoding (useful for testing)"},
    };
    return table;
}

// Every option string in listing order, with its option.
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
    std::string out;
    for (size_t i = 0; i < opt.names.size(); ++i) {
        if (i) out += "/";
        out += opt.names[i];
    }
    return out;
}

std::string usage_part(const OptionDef& opt) {
    std::string s = opt.names.front();
    if (opt.takes_value) s += " " + opt.metavar;
    return "[" + s + "]";
}

// Greedy wrapping of words into lines of at most width characters.
std::vector<std::string> wrap_parts(const std::vector<std::string>& parts, size_t first_len,
                                    size_t indent_len, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    size_t line_len = first_len;
    bool empty = true;
    for (const auto& part : parts) {
        if (!empty && line_len + 1 + part.size() > width) {
            lines.push_back(line);
            line.clear();
            empty = true;
            line_len = indent_len - 1;
        }
        if (!empty) line += " ";
        line += part;
        empty = false;
        line_len += part.size() + 1;
    }
    if (!empty) lines.push_back(line);
    return lines;
}

// Splits help text into words; a hyphen between two letters or digits is a break point.
std::vector<std::string> help_words(const std::string& text) {
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) words.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
            continue;
        }
        cur += c;
        if (c == '-' && i > 0 && i + 1 < text.size() &&
            std::isalnum(static_cast<unsigned char>(text[i - 1])) &&
            std::isalpha(static_cast<unsigned char>(text[i + 1]))) {
            // keep the hyphen with the left fragment, marked so no blank is inserted after it
            words.push_back(cur + '\x01');
            cur.clear();
        }
    }
    flush();
    return words;
}

std::vector<std::string> wrap_text(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto& raw : help_words(text)) {
        bool glued = !raw.empty() && raw.back() == '\x01';
        std::string w = glued ? raw.substr(0, raw.size() - 1) : raw;
        bool prev_glued = !line.empty() && line.back() == '\x01';
        std::string base = prev_glued ? line.substr(0, line.size() - 1) : line;
        std::string candidate = base.empty() ? w : base + (prev_glued ? "" : " ") + w;
        if (!base.empty() && candidate.size() > width) {
            lines.push_back(base);
            line = w;
        } else {
            line = candidate;
        }
        if (glued) line += '\x01';
    }
    if (!line.empty()) {
        if (line.back() == '\x01') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string usage_body(int width) {
    const std::string prefix = "usage: ";
    const std::string prog = kProgramName;
    std::vector<std::string> parts;
    for (const auto& opt : option_table()) parts.push_back(usage_part(opt));
    std::string joined = prog;
    for (const auto& p : parts) joined += " " + p;
    const size_t text_width = static_cast<size_t>(std::max(width, 11));
    if (prefix.size() + joined.size() <= text_width) return prefix + joined + "\n";

    std::vector<std::string> lines;
    if (prefix.size() + prog.size() <= 0.75 * text_width) {
        const std::string indent(prefix.size() + prog.size() + 1, ' ');
        std::vector<std::string> all = {prog};
        all.insert(all.end(), parts.begin(), parts.end());
        auto wrapped = wrap_parts(all, prefix.size() - 1, indent.size(), text_width);
        for (size_t i = 0; i < wrapped.size(); ++i) lines.push_back(i == 0 ? wrapped[i] : indent + wrapped[i]);
    } else {
        const std::string indent(prefix.size(), ' ');
        lines.push_back(prog);
        for (const auto& l : wrap_parts(parts, indent.size() - 1, indent.size(), text_width))
            lines.push_back(indent + l);
    }
    std::string out = prefix;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out + "\n";
}

struct Classified {
    enum class Kind { Positional, Option, Unknown, Separator } kind = Kind::Positional;
    const OptionDef* opt = nullptr;
    std::string option_string;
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
        c.option_string = arg;
        return c;
    }
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
        if (const auto* opt = find_exact(arg.substr(0, eq))) {
            c.kind = Classified::Kind::Option;
            c.opt = opt;
            c.option_string = arg.substr(0, eq);
            c.explicit_value = arg.substr(eq + 1);
            return c;
        }
    }
    // Abbreviations.
    std::vector<Classified> matches;
    if (arg.size() > 1 && arg[1] == '-') {
        std::string prefix = arg;
        std::optional<std::string> value;
        if (eq != std::string::npos) {
            prefix = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        for (const auto& [name, opt] : option_strings()) {
            if (name.rfind(prefix, 0) == 0) {
                Classified m;
                m.kind = Classified::Kind::Option;
                m.opt = opt;
                m.option_string = name;
                m.explicit_value = value;
                matches.push_back(m);
            }
        }
    } else {
        const std::string short_prefix = arg.substr(0, 2);
        for (const auto& [name, opt] : option_strings()) {
            if (name == short_prefix) {
                Classified m;
                m.kind = Classified::Kind::Option;
                m.opt = opt;
                m.option_string = name;
                m.explicit_value = arg.substr(2);
                matches.push_back(m);
            } else if (name.rfind(arg, 0) == 0) {
                Classified m;
                m.kind = Classified::Kind::Option;
                m.opt = opt;
                m.option_string = name;
                matches.push_back(m);
            }
        }
    }
    if (matches.size() > 1) {
        std::string names;
        for (size_t i = 0; i < matches.size(); ++i) {
            if (i) names += ", ";
            names += matches[i].option_string;
        }
        throw UsageFailure{"ambiguous option: " + arg + " could match " + names};
    }
    if (matches.size() == 1) return matches.front();
    if (looks_negative_number(arg)) return c;
    if (arg.find(' ') != std::string::npos) return c;
    c.kind = Classified::Kind::Unknown;
    return c;
}

std::string py_quote(const std::string& s) {
    // repr() of a str: single quotes unless the text holds one and no double quote.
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

void apply_flag(CliOptions& o, Field f) {
    switch (f) {
        case Field::PrintModels: o.print_models = true; break;
        case Field::Fps30: o.fps30 = true; break;
        case Field::DisableRotation: o.disable_rotation = true; break;
        case Field::Flip180: o.flip180 = true; break;
        case Field::IsQvrReady: o.is_qvr_ready = true; break;
        case Field::EnableFilters: o.enable_filters = true; break;
        case Field::DownloadFfmpeg: o.download_ffmpeg = true; break;
        case Field::DisableCliProgress: o.disable_cli_progress = true; break;
        default: break;
    }
}

void apply_value(CliOptions& o, Field f, const std::string& v) {
    switch (f) {
        case Field::Input: o.input = v; break;
        case Field::Output: o.output = v; break;
        case Field::Model: o.model = v; break;
        case Field::FfmpegMode: o.ffmpeg_mode = v; break;
        default: break;
    }
}

}  // namespace

std::string format_usage(int width) { return usage_body(width); }

std::string format_help(int width) {
    width = std::max(width, 11);
    const int max_help_position = std::min(24, std::max(width - 20, 4));
    size_t longest = 0;
    std::vector<std::string> invocations;
    for (const auto& opt : option_table()) {
        std::string inv;
        for (size_t i = 0; i < opt.names.size(); ++i) {
            if (i) inv += ", ";
            inv += opt.names[i];
            if (opt.takes_value) inv += " " + opt.metavar;
        }
        invocations.push_back(inv);
        longest = std::max(longest, inv.size() + 2);
    }
    const size_t help_position = std::min<size_t>(longest + 2, static_cast<size_t>(max_help_position));
    const size_t help_width = static_cast<size_t>(std::max(width - static_cast<int>(help_position), 11));
    const size_t action_width = help_position - 2 - 2;

    std::string out = usage_body(width);
    out += "\n";
    out += kDescription;
    out += "\n\noptions:\n";
    const auto& table = option_table();
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string& inv = invocations[i];
        auto lines = wrap_text(table[i].help, help_width);
        std::string head = "  " + inv;
        if (inv.size() <= action_width) {
            head += std::string(help_position - head.size(), ' ');
            out += head + (lines.empty() ? "" : lines.front()) + "\n";
        } else {
            out += head + "\n";
            if (!lines.empty()) out += std::string(help_position, ' ') + lines.front() + "\n";
        }
        for (size_t k = 1; k < lines.size(); ++k) out += std::string(help_position, ' ') + lines[k] + "\n";
    }
    // The examples block is printed as written; its first line is empty.
    out += kEpilog;
    out += "\n";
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

ParseResult parse_command_line(const std::vector<std::string>& args, int width) {
    ParseResult result;
    auto usage_error = [&](const std::string& message) {
        ParseResult r;
        r.kind = ParseResult::Kind::UsageError;
        r.status = 2;
        r.text = usage_body(width) + kProgramName + ": error: " + message + "\n";
        return r;
    };
    try {
        std::vector<Classified> kinds;
        bool after_separator = false;
        for (const auto& a : args) {
            if (after_separator) {
                kinds.push_back(Classified{});
            } else if (a == "--") {
                Classified c;
                c.kind = Classified::Kind::Separator;
                kinds.push_back(c);
                after_separator = true;
            } else {
                kinds.push_back(classify(a));
            }
        }
        std::vector<std::string> extras;
        CliOptions opts;
        for (size_t i = 0; i < args.size(); ++i) {
            const auto& c = kinds[i];
            if (c.kind != Classified::Kind::Option) {
                extras.push_back(args[i]);
                continue;
            }
            const OptionDef& opt = *c.opt;
            if (!opt.takes_value && c.explicit_value)
                throw UsageFailure{"argument " + display_name(opt) + ": ignored explicit argument " +
                                   py_quote(*c.explicit_value)};
            if (opt.field == Field::Help) {
                result.kind = ParseResult::Kind::Help;
                result.status = 0;
                result.text = format_help(width);
                return result;
            }
            if (!opt.takes_value) {
                apply_flag(opts, opt.field);
                continue;
            }
            std::string value;
            if (c.explicit_value) {
                value = *c.explicit_value;
            } else if (i + 1 < args.size() && kinds[i + 1].kind == Classified::Kind::Positional) {
                value = args[++i];
            } else {
                throw UsageFailure{"argument " + display_name(opt) + ": expected one argument"};
            }
            if (!opt.choices.empty() &&
                std::find(opt.choices.begin(), opt.choices.end(), value) == opt.choices.end()) {
                std::string choices;
                for (size_t k = 0; k < opt.choices.size(); ++k) {
                    if (k) choices += ", ";
                    choices += py_quote(opt.choices[k]);
                }
                throw UsageFailure{"argument " + display_name(opt) + ": invalid choice: " + py_quote(value) +
                                   " (choose from " + choices + ")"};
            }
            apply_value(opts, opt.field, value);
        }
        if (!extras.empty()) {
            std::string joined;
            for (size_t k = 0; k < extras.size(); ++k) {
                if (k) joined += " ";
                joined += extras[k];
            }
            throw UsageFailure{"unrecognized arguments: " + joined};
        }
        result.options = opts;
        return result;
    } catch (const UsageFailure& f) {
        return usage_error(f.message);
    }
}

}  // namespace qvr::cli
