/*
 * Gives the FFmpeg sources one set of text helpers and one way to fill in the start options of a
 * child. The text functions keep no state and return new strings; trimming at both ends and UTF-8
 * decoding are handed to pyformat. child_options only fills a ProcessOptions value and starts
 * nothing, so a caller can still change it before the spawn.
 */
#include "toolchain/ffmpeg_utils_shared.h"

#include <cctype>

namespace qvr::ffmpegUtils::shared {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ text helpers

std::string rstrip(const std::string& s) {
    // isspace is undefined for negative values, so bytes above 127 go through unsigned char first.
    size_t e = s.size();
    while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(0, e);
}

std::string strip(const std::string& s) { return pyformat::strip(s); }

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string decode_utf8(const std::string& in, bool replace) { return pyformat::decode_utf8(in, replace); }

// The decode without replacement drops invalid bytes, so an unchanged size means that none was
// found.
bool valid_utf8(const std::string& in) { return decode_utf8(in, false).size() == in.size(); }

// Lines split at LF, CR LF or a lone CR (Python's splitlines for these breaks).
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
            // CR LF counts as one break: "a\r\nb" gives two lines, not three.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur.push_back(c);
        }
    }
    // A final break adds no empty line: "a\n" gives one line, "a\n\n" gives two.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// The error_code overload makes a failed lookup answer false instead of throwing; a link whose
// target is gone is false too.
bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// ------------------------------------------------------------------ child options

ProcessOptions child_options(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                             unsigned long creationflags) {
    ProcessOptions o;
    o.argv = args;
    o.env = std::move(env);
    o.creationflags = creationflags;
    // An FFmpeg child never reads the user's terminal or piped input, and never
    // outlives the program.
    o.stdin_mode = Stdio::Null;
    o.die_with_parent = true;
    return o;
}

}  // namespace qvr::ffmpegUtils::shared
