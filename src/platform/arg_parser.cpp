/*
 * Matches command-line arguments against a table of options and also builds the usage and help
 * texts from that table. Parsing takes two passes: the first classifies the arguments by their own
 * text and by whether a "--" came before, the second walks the list, pairs options with values and
 * converts them. An option may take the following argument only if the first pass called it
 * positional. Helpers report a user's mistake by throwing UsageFailure, which parse turns into a
 * result with the usage text, so callers see a status and not that exception.
 */
#include "platform/arg_parser.h"

#include "platform/pyformat.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

namespace qvr::argparse {

namespace {

// An empty name list is the only mark of a positional; its type still decides how its text is
// converted.
bool is_positional(const Option& o) { return o.names.empty(); }
bool takes_value(const Option& o) { return o.type != ValueType::Help && o.type != ValueType::Flag; }

// Characters, not bytes: help texts may hold a few non-ASCII letters.
size_t text_len(const std::string& s) {
    // In UTF-8 the second and later bytes of a character have the top bits 10, so skipping them
    // counts characters: a two-byte letter such as "é" adds 1, not 2.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// Every option string in listing order, with its option.
std::vector<std::pair<std::string, const Option*>> option_strings(const Spec& spec) {
    // The pointers lead into spec.options, so they hold only while the spec is alive and its list
    // is unchanged. An option with two spellings appears twice, and the positional not at all.
    std::vector<std::pair<std::string, const Option*>> out;
    for (const auto& opt : spec.options)
        for (const auto& n : opt.names) out.emplace_back(n, &opt);
    return out;
}

const Option* find_exact(const Spec& spec, const std::string& s) {
    for (const auto& [n, opt] : option_strings(spec))
        if (n == s) return opt;
    return nullptr;
}

const Option* positional_of(const Spec& spec) {
    for (const auto& o : spec.options)
        if (is_positional(o)) return &o;
    return nullptr;
}

// Error messages use this short form, such as "-o/--out", whereas the help listing uses
// invocation, which repeats the value name: "-o FILE, --out FILE".
std::string display_name(const Option& opt) { return is_positional(opt) ? opt.metavar : join(opt.names, "/"); }

std::string invocation(const Option& opt) {
    if (is_positional(opt)) return opt.metavar;
    std::string inv;
    for (size_t i = 0; i < opt.names.size(); ++i) {
        inv += (i ? ", " : "") + opt.names[i];
        if (takes_value(opt)) inv += " " + opt.metavar;
    }
    return inv;
}

// Splits help text into words; with break_on_hyphens a hyphen between a letter or digit
// and a letter ends a word, marked so no blank is inserted after it.
std::vector<std::string> help_words(const std::string& text, bool break_on_hyphens) {
    std::vector<std::string> words;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The cast is needed because isspace is undefined for negative char values, which bytes of
        // non-ASCII letters can have. Runs of blanks and line breaks in the help text collapse
        // here, since empty words are dropped.
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
        // "frame-rate" splits into "frame-" and "rate", but "--rate" stays whole because no letter
        // or digit stands before either hyphen, and "x-1" stays whole because a digit follows.
        if (break_on_hyphens && c == '-' && i > 0 && i + 1 < text.size() &&
            std::isalnum(static_cast<unsigned char>(text[i - 1])) &&
            std::isalpha(static_cast<unsigned char>(text[i + 1]))) {
            words.push_back(cur + '\x01');
            cur.clear();
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

// Fills lines greedily. The \x01 mark moves from a word to the end of the current line, where it
// tells the next round to append without a blank. With width 10, "non-empty text" grows from
// "non-" to "non-empty" (9 characters); adding "text" would make 14, so "text" starts the second
// line.
std::vector<std::string> wrap_text(const std::string& text, size_t width, bool break_on_hyphens) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto& raw : help_words(text, break_on_hyphens)) {
        const bool glued = !raw.empty() && raw.back() == '\x01';
        const std::string w = glued ? raw.substr(0, raw.size() - 1) : raw;
        const bool prev_glued = !line.empty() && line.back() == '\x01';
        const std::string base = prev_glued ? line.substr(0, line.size() - 1) : line;
        const std::string candidate = base.empty() ? w : base + (prev_glued ? "" : " ") + w;
        // The width is tested only when the line already holds something, so a single word longer
        // than the width gets a line to itself instead of being cut or causing an empty line.
        if (!base.empty() && text_len(candidate) > width) {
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

// Greedy wrapping of usage parts into lines of at most width characters.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, size_t indent_len, size_t first_len,
                                     size_t width) {
    std::vector<std::string> lines;
    std::string line;
    // The length runs one behind the real column, because a blank is counted for each part, even
    // the first on a line, which has none. After "usage: " (7 columns) it starts at 6; a 4-letter
    // program name then gives 6 + 4 + 1 = 11, the true column.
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

// The default is a plain positional, which classify and parse rely on when they return or add an
// untouched object. An explicit_value that is present but empty, as from "--opt=", differs from an
// absent one: only the absent one lets parse take the next argument.
struct Classified {
    enum class Kind { Positional, Option, Unknown, Separator } kind = Kind::Positional;
    const Option* opt = nullptr;
    std::optional<std::string> explicit_value;
};

struct UsageFailure {
    std::string message;
};

// Accepts "-5", "-1.5" and "-.5", but not "-5." or "-1e3". Text accepted here can follow an option
// as its value despite the leading hyphen.
bool looks_negative_number(const std::string& s) {
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(s, re);
}

Classified option_match(const Option* opt, std::optional<std::string> value = std::nullopt) {
    Classified c;
    c.kind = Classified::Kind::Option;
    c.opt = opt;
    c.explicit_value = std::move(value);
    return c;
}

// Tries the interpretations from the strictest to the loosest: exact name, exact name before "=",
// then abbreviation. The order matters, because "--out" must select that option even when
// "--output" exists as well.
Classified classify(const Spec& spec, const std::string& arg) {
    Classified c;
    // A lone "-" counts as ordinary text, as does an empty argument; the emptiness test must come
    // first because arg[0] is read next.
    if (arg.empty() || arg[0] != '-' || arg == "-") return c;
    if (const auto* opt = find_exact(spec, arg)) return option_match(opt);
    const auto eq = arg.find('=');
    // Only the first "=" separates, so "--opt=a=b" gives the value "a=b".
    if (eq != std::string::npos)
        if (const auto* opt = find_exact(spec, arg.substr(0, eq))) return option_match(opt, arg.substr(eq + 1));
    // Abbreviations.
    std::vector<std::pair<std::string, Classified>> matches;
    // Matches are collected per spelling, not per option. If one option is listed as both
    // "--color" and "--colour", then "--col" is still ambiguous.
    if (arg.size() > 1 && arg[1] == '-') {
        const std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = arg.substr(eq + 1);
        for (const auto& [name, opt] : option_strings(spec))
            if (name.rfind(prefix, 0) == 0) matches.emplace_back(name, option_match(opt, value));
    } else {
        // "-x5" is read as "-x" with the value "5", and a longer single-hyphen name may also be
        // abbreviated. "-x=5" does not get this far when "-x" is listed, because the split at "="
        // above has already taken it with the value "5".
        const std::string short_prefix = arg.substr(0, 2);
        for (const auto& [name, opt] : option_strings(spec)) {
            if (name == short_prefix) matches.emplace_back(name, option_match(opt, arg.substr(2)));
            else if (name.rfind(arg, 0) == 0) matches.emplace_back(name, option_match(opt));
        }
    }
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& m : matches) names.push_back(m.first);
        // For "--ver=1" the message names either "--ver" or the whole argument, depending on the
        // spec.
        const std::string shown = spec.ambiguity_without_value && eq != std::string::npos ? arg.substr(0, eq) : arg;
        throw UsageFailure{"ambiguous option: " + shown + " could match " + join(names, ", ")};
    }
    if (matches.size() == 1) return matches.front().second;
    // This test comes after the option lookups, so a listed option that looks like a number still
    // wins. Text with a blank, such as "-a b", is taken as a value rather than a mistyped option
    // if no option matched it.
    if (looks_negative_number(arg) || arg.find(' ') != std::string::npos) return c;
    c.kind = Classified::Kind::Unknown;
    return c;
}

// repr() of a str: single quotes unless the text holds one and no double quote.
std::string py_quote(const std::string& s) {
    // "it's" is shown in double quotes and needs no escape; text holding both kinds of quote is
    // put in single quotes, with its single quotes escaped.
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

// Checks the number first and the allowed values second, and throws at the first failure. The
// given text is kept for numbers too.
Value convert(const Option& opt, const std::string& v) {
    Value out;
    out.id = opt.id;
    out.text = v;
    if (opt.type == ValueType::Int && !pyformat::parse_int_text(v, out.whole))
        throw UsageFailure{"argument " + display_name(opt) + ": invalid int value: " + py_quote(v)};
    if (opt.type == ValueType::Float && !pyformat::parse_float_text(v, out.real))
        throw UsageFailure{"argument " + display_name(opt) + ": invalid float value: " + py_quote(v)};
    // Choices are compared as text, even for numbers: "01" is refused where the list says "1".
    if (!opt.choices.empty() && std::find(opt.choices.begin(), opt.choices.end(), v) == opt.choices.end()) {
        std::vector<std::string> quoted;
        for (const auto& ch : opt.choices) quoted.push_back(py_quote(ch));
        throw UsageFailure{"argument " + display_name(opt) + ": invalid choice: " + py_quote(v) + " (choose from " +
                           join(quoted, ", ") + ")"};
    }
    return out;
}

}  // namespace

std::string format_usage(const Spec& spec, const std::string& prog, int width) {
    const std::string prefix = "usage: ";
    std::vector<std::string> opt_parts, pos_parts;
    for (const auto& opt : spec.options) {
        if (is_positional(opt)) {
            pos_parts.push_back("[" + opt.metavar + "]");
        } else {
            // The usage line shows just the first listed spelling, so the order of names in the
            // table decides which one users see there.
            std::string s = opt.names.front();
            if (takes_value(opt)) s += " " + opt.metavar;
            opt_parts.push_back("[" + s + "]");
        }
    }
    std::string joined = prog;
    for (const auto& p : opt_parts) joined += " " + p;
    for (const auto& p : pos_parts) joined += " " + p;
    // A narrow terminal can give a tiny or even negative width; raising it to 11 before the cast
    // keeps a negative one from becoming a huge size_t.
    const size_t text_width = static_cast<size_t>(std::max(width, 11));
    if (prefix.size() + joined.size() <= text_width) return prefix + joined + "\n";

    // Too long for one line: options first, then the positional on a line of its own.
    std::vector<std::string> lines;
    // Continuation lines align behind the program name only if the name leaves at least a quarter
    // of the width free. At width 78 the limit is 58.5, so names of up to 51 characters (7 + 51 =
    // 58) qualify; with a longer one, the name stands alone and the rest is indented by 7.
    if (prefix.size() + prog.size() <= 0.75 * text_width) {
        const std::string indent(prefix.size() + prog.size() + 1, ' ');
        std::vector<std::string> first = {prog};
        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
        // The program name is passed as the first part, so its length counts toward the first
        // line. No indent is added to that line below, because "usage: " is put in front of it at
        // the end.
        const auto a = usage_lines(first, indent.size(), prefix.size() - 1, text_width);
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
    return prefix + join(lines, "\n") + "\n";
}

std::string format_help(const Spec& spec, const std::string& prog, int width) {
    width = std::max(width, 11);
    // The help column is at most 24 and moves left on narrow terminals: width 78 gives 24, width
    // 30 gives 10, and width 20 gives the minimum of 4.
    const int max_help_position = std::min(24, std::max(width - 20, 4));
    size_t longest = 0;
    for (const auto& opt : spec.options) longest = std::max(longest, text_len(invocation(opt)) + 2);
    // The column is two blanks of indent, the longest invocation and two blanks of gap. If the
    // longest is "-o FILE" (7 characters), help starts after 11 columns and action_width is 7, so
    // that invocation just fits.
    const size_t help_position = std::min<size_t>(longest + 2, static_cast<size_t>(max_help_position));
    const size_t help_width = static_cast<size_t>(std::max(width - static_cast<int>(help_position), 11));
    const size_t action_width = help_position - 2 - 2;

    auto section = [&](bool positional) {
        std::string out;
        for (const auto& opt : spec.options) {
            if (is_positional(opt) != positional) continue;
            const std::string inv = invocation(opt);
            const auto lines = wrap_text(opt.help, help_width, spec.break_on_hyphens);
            std::string head = "  " + inv;
            // An invocation too long for its column stands alone, and its help starts on the next
            // line at the usual column.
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

    std::string out = format_usage(spec, prog, width);
    out += "\n";
    out += spec.description;
    out += "\n\n";
    // The heading is left out when the table has no positional, while "options:" is printed in
    // either case.
    if (positional_of(spec)) out += "positional arguments:\n" + section(true) + "\n";
    out += "options:\n" + section(false);
    // The epilog is printed as written.
    if (!spec.epilog.empty()) out += spec.epilog + "\n";
    return out;
}

int help_width() {
    int columns = 0;
    if (const char* env = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        // COLUMNS counts only if the whole text is a positive number; "80x", "0" or an empty value
        // falls through to the terminal query.
        if (end && *end == '\0' && v > 0) columns = static_cast<int>(v);
    }
    if (columns <= 0) {
        struct winsize ws {};
        // The query fails when stdout is a pipe or a file, and the default of 80 columns then
        // applies, giving a result of 78.
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
    }
    if (columns <= 0) columns = 80;
    return columns - 2;
}

// Collects values in command-line order without removing repeats: "--n 1 --n 2" yields two
// entries, so a caller that applies them in turn ends with 2.
Result parse(const Spec& spec, const std::vector<std::string>& args, const std::string& prog, int width) {
    Result result;
    try {
        std::vector<Classified> kinds;
        bool after_separator = false;
        for (const auto& a : args) {
            if (after_separator) {
                // Everything after the first "--" is positional, including later text that starts
                // with a hyphen and even a second "--".
                kinds.push_back(Classified{});
            } else if (a == "--") {
                Classified c;
                c.kind = Classified::Kind::Separator;
                kinds.push_back(c);
                after_separator = true;
            } else {
                kinds.push_back(classify(spec, a));
            }
        }
        const Option* positional = positional_of(spec);
        bool have_positional = false;
        std::vector<std::string> extras;
        for (size_t i = 0; i < args.size(); ++i) {
            // The kinds list runs parallel to args, so an index is valid for both; the first pass
            // must add exactly one entry per argument.
            const auto& c = kinds[i];
            // "--" ends the options; it is left over only when nothing positional is accepted.
            if (c.kind == Classified::Kind::Separator) {
                if (!positional) extras.push_back(args[i]);
                continue;
            }
            if (c.kind == Classified::Kind::Unknown) {
                extras.push_back(args[i]);
                continue;
            }
            if (c.kind == Classified::Kind::Positional) {
                // The positional takes only the first free-standing argument. A second one joins
                // the extras and makes the parse fail at the end.
                if (positional && !have_positional) {
                    result.values.push_back(convert(*positional, args[i]));
                    have_positional = true;
                } else {
                    extras.push_back(args[i]);
                }
                continue;
            }
            const Option& opt = *c.opt;
            // Catches "--flag=1" and also "-ab" where "-a" takes no value: classify reads the "b"
            // as a value, so short flags cannot be combined.
            if (!takes_value(opt) && c.explicit_value)
                throw UsageFailure{"argument " + display_name(opt) + ": ignored explicit argument " +
                                   py_quote(*c.explicit_value)};
            // Help ends the parse at once and drops the values gathered so far, so unknown or
            // badly typed arguments after it go unreported. An ambiguous abbreviation anywhere
            // still wins over help, because the first pass has thrown by then.
            if (opt.type == ValueType::Help) {
                Result help;
                help.kind = Result::Kind::Help;
                help.text = format_help(spec, prog, width);
                return help;
            }
            if (!takes_value(opt)) {
                Value flag;
                flag.id = opt.id;
                result.values.push_back(flag);
                continue;
            }
            std::string value;
            if (c.explicit_value) {
                value = *c.explicit_value;
            } else if (i + 1 < args.size() && kinds[i + 1].kind == Classified::Kind::Positional) {
                // Advancing the index consumes the value, so the loop does not see it again as a
                // positional. "--n -5" works if "-5" was classified as positional, while "--n --"
                // and "--n --other" end in the error below.
                value = args[++i];
            } else {
                throw UsageFailure{"argument " + display_name(opt) + ": expected one argument"};
            }
            result.values.push_back(convert(opt, value));
        }
        // Leftovers are reported only after the walk, so one message lists them all, and an
        // earlier failure to convert a value takes precedence.
        if (!extras.empty()) throw UsageFailure{"unrecognized arguments: " + join(extras, " ")};
        return result;
    } catch (const UsageFailure& f) {
        // A fresh result is built so that values gathered before the failure do not reach the
        // caller.
        Result r;
        r.kind = Result::Kind::UsageError;
        r.status = 2;
        r.text = format_usage(spec, prog, width) + prog + ": error: " + f.message + "\n";
        return r;
    }
}

}  // namespace qvr::argparse
