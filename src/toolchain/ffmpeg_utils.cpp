/*
 * Finds ffmpeg and ffprobe, runs them as child processes and turns what they print into encoder
 * lists, version facts and stream records; it also builds the quality options for an encode. Paths
 * come from _resolve_cmd, backed by a mutex-guarded cache that is dropped when the FFmpeg
 * directory changes, and children start from child_options. The stream probes and
 * get_available_encoders report failures as empty results with log lines, whereas _resolve_cmd and
 * get_best_hevc_encoder throw. _detect_working_hw_encoder accepts a hardware encoder only after a
 * short trial encode, whose answer is remembered per build.
 */
#include "toolchain/ffmpeg_utils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>

#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/utils.h"
#include "toolchain/probe_streams.h"
#include "toolchain/process_registry.h"

// POSIX leaves the declaration of environ to the program; current_environment walks it.
extern char** environ;

namespace qvr::ffmpegUtils {

namespace fs = std::filesystem;
using ffmpeg_process_manager::_log;
using nlohmann::ordered_json;

namespace {

// ------------------------------------------------------------------ text helpers

using pyformat::lower;

// Leading blanks stay, which the listing patterns allow for. The cast is needed because
// std::isspace is undefined for negative char values, as bytes above 127 can be.
std::string rstrip(const std::string& s) {
    size_t e = s.size();
    while (e > 0 && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(0, e);
}

std::string strip(const std::string& s) { return pyformat::strip(s); }

// rfind with position 0 can match only at the start, so the rest of the string is not searched. An
// empty prefix matches.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

std::string decode_utf8(const std::string& in, bool replace) { return pyformat::decode_utf8(in, replace); }

// Rests on the non-replacing decode leaving bad bytes out: a result shorter than the input means
// that the input was not valid.
bool valid_utf8(const std::string& in) { return decode_utf8(in, false).size() == in.size(); }

// Lines split at LF, CR LF or a lone CR (Python's splitlines for these breaks).
std::vector<std::string> split_lines(const std::string& text) {
    // "a\r\n\nb" gives "a", "" and "b". A break at the very end adds no empty line, and an empty
    // text gives no lines at all, which parse_ffmpeg_version_output tests for.
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(cur);
            cur.clear();
            // Skips the LF of a CR LF pair, which would otherwise add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Nothing is quoted, so the result is for logs and display; an argument with a space in it cannot
// be told apart afterwards.
std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Follows links, so a dangling link counts as missing. The error_code overload turns a failed
// lookup, such as a denied directory, into false instead of an exception.
bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// ------------------------------------------------------------------ cache state

std::mutex& cache_mutex() {
    // Built on first use and initialised once even with several threads, so the cache can be used
    // at any point of program start.
    static std::mutex m;
    return m;
}
CommandCache& cache_ref() {
    static CommandCache c;
    return c;
}
// Each field is read and written whole under the mutex; no lock spans a resolution.
std::optional<std::string> cache_get(std::optional<std::string> CommandCache::*field) {
    // The pointer to member lets one getter and one setter serve the three cache fields. The value
    // is returned as a copy, so nothing shared is read after the lock is released.
    std::lock_guard<std::mutex> lock(cache_mutex());
    return cache_ref().*field;
}
void cache_set(std::optional<std::string> CommandCache::*field, std::optional<std::string> v) {
    std::lock_guard<std::mutex> lock(cache_mutex());
    cache_ref().*field = std::move(v);
}

std::string executable_suffix() { return host().system == "Windows" ? ".exe" : ""; }

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Skips entries without "=" and those that start with it, such as the per-drive "=C:=..."
        // entries of Windows, which have no usable name.
        if (eq == std::string::npos || eq == 0) continue;
        // Only the first "=" separates name from value: OPTS=a=b gives OPTS and "a=b". emplace
        // ignores a second entry of the same name.
        env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return env;
}

// Puts dir first in the search-path variable of the host's system (PATH on Windows,
// LD_LIBRARY_PATH elsewhere), never adding an empty element.
void prepend_search_path(std::map<std::string, std::string>& env, const std::string& dir) {
    if (dir.empty()) return;
    const bool windows = host().system == "Windows";
    const std::string var = windows ? "PATH" : "LD_LIBRARY_PATH";
    const std::string sep = windows ? ";" : ":";
    auto it = env.find(var);
    const std::string old = it == env.end() ? std::string() : it->second;
    // An unset and an empty variable are treated alike. Joining dir with an empty value would end
    // in ":", an empty element that the Linux loader takes as the current directory.
    if (old.empty()) {
        env[var] = dir;
        return;
    }
    // Makes repeated calls harmless. The separator belongs to the comparison, so dir /opt/ff is
    // not mistaken for the start of /opt/ffmpeg:/usr/lib and is put in front of it.
    if (old == dir || starts_with(old, dir + sep)) return;
    env[var] = dir + sep + old;
}

// Common starting point for the FFmpeg children. The caller sets the output modes afterwards, and
// _patched_run_async also replaces the stdin mode when it needs a pipe.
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

}  // namespace

// ------------------------------------------------------------------ resolution and cache

CommandCache cmd_cache() {
    // Hands out a copy of the whole record made under one lock. _resolve_cmd writes its fields one
    // by one, so the copy can show a new ffmpeg path next to a base_path that is not yet updated.
    std::lock_guard<std::mutex> lock(cache_mutex());
    return cache_ref();
}

// Takes the lock once per field, so another thread may see the cache partly cleared. That only
// costs a fresh lookup, because an empty slot means "not resolved yet".
void clear_cmd_cache() {
    _log("[cache] Manually clearing command cache");
    cache_set(&CommandCache::ffmpeg, std::nullopt);
    cache_set(&CommandCache::ffprobe, std::nullopt);
    cache_set(&CommandCache::base_path, std::nullopt);
}

// Goes from the cheap answer to the costly one: the configured directory, the cache if it belongs
// to that directory, then the disk. Throws FileNotFoundError when no directory is configured or
// the tool is not in it. Callers such as trial and get_available_encoders turn that into a
// negative or empty answer.
std::string _resolve_cmd(const std::string& cmd_basename) {
    const std::string dir = utils::get_ffmpeg_path();
    if (dir.empty()) {
        throw FileNotFoundError("Could not find bundled '" + cmd_basename +
                                "' - utils.get_ffmpeg_path() returned None. Please run with --download-ffmpeg to "
                                "install FFmpeg.");
    }
    const auto base = cache_get(&CommandCache::base_path);
    // A cached path is valid only for the directory it was found in. If base_path is /a and the
    // directory is now /b, both slots are emptied together, so ffmpeg and ffprobe cannot come from
    // two different installs. An unset base_path means that nothing has been resolved so far.
    if (base && !base->empty() && *base != dir) {
        _log("[cache] FFmpeg path changed from " + *base + " to " + dir + ", clearing cache");
        cache_set(&CommandCache::ffmpeg, std::nullopt);
        cache_set(&CommandCache::ffprobe, std::nullopt);
        cache_set(&CommandCache::base_path, dir);
    }
    // Any name but "ffmpeg" lands in the ffprobe slot. Pass only these two names, or a third tool
    // would be answered with the ffprobe path once that is cached.
    auto slot = cmd_basename == "ffmpeg" ? &CommandCache::ffmpeg : &CommandCache::ffprobe;
    const auto cached = cache_get(slot);
    if (cached && !cached->empty()) {
        // Even a hit costs one look at the disk, since an install may have been removed or
        // replaced while the program runs. A stale path is dropped and the lookup below starts
        // afresh.
        if (exists_followed(*cached)) return *cached;
        _log("[cache] Cached path " + *cached + " no longer exists, invalidating");
        cache_set(slot, std::nullopt);
    }

    std::ostream& out = std::cout;
    out << "[LOGGING] _resolve_cmd('" << cmd_basename << "') - not cached, resolving...\n";
    out << "[LOGGING]   ffmpeg_dir from utils.get_ffmpeg_path() = " << dir << "\n";
    // Only Windows adds an ending: "ffmpeg" becomes "ffmpeg.exe" there and stays "ffmpeg"
    // elsewhere.
    const std::string exe_name = host().system == "Darwin" ? cmd_basename : cmd_basename + executable_suffix();
    const std::string candidate = (fs::path(dir) / exe_name).string();
    out << "[LOGGING]   Checking bundled candidate: " << candidate << "\n";
    out << "[LOGGING]     exists: " << pyformat::bool_text(exists_followed(candidate)) << "\n";
    if (!exists_followed(candidate)) {
        throw FileNotFoundError("Could not find bundled '" + cmd_basename + "' at: " + candidate +
                                ". Please run with --download-ffmpeg to install FFmpeg.");
    }
    // From here to the end of the link report the results are only printed. ec absorbs errors, so
    // a diagnostic cannot make a usable tool fail.
    std::error_code ec;
    out << "[LOGGING]     is_file: " << pyformat::bool_text(fs::is_regular_file(candidate, ec)) << "\n";
    // symlink_status describes the link itself; the plain status call would follow it and not
    // report a link.
    const bool is_link = fs::is_symlink(fs::symlink_status(candidate, ec));
    out << "[LOGGING]     is_link: " << pyformat::bool_text(is_link) << "\n";
    if (is_link) {
        const fs::path target = fs::read_symlink(candidate, ec);
        out << "[LOGGING]     link_target: " << target.string() << "\n";
    }
    _log("[hw] using bundled " + cmd_basename + ": " + candidate);
    // Stored only after the file was found, so a failed lookup leaves no trace and the next call
    // looks again. base_path records which directory the path belongs to for the comparison above.
    cache_set(slot, candidate);
    cache_set(&CommandCache::base_path, dir);
    return candidate;
}

std::string _ffmpeg_exe() { return _resolve_cmd("ffmpeg"); }

// Windows searches PATH for DLLs and Linux searches LD_LIBRARY_PATH for shared libraries, so the
// FFmpeg directory goes first there. An empty directory changes nothing, and macOS gets the
// environment unchanged.
std::map<std::string, std::string> _get_ffmpeg_env() {
    auto env = current_environment();
    const std::string dir = utils::get_ffmpeg_path();
    if (host().system == "Darwin") return env;
    prepend_search_path(env, dir);
    return env;
}

// Folds stdout and stderr into one text and returns a bracketed message when the run throws, so a
// caller can show the result as it is. The exit status is ignored: output of a command that failed
// looks like any other output.
std::string _get_cmd_output(const std::vector<std::string>& args, double timeout, unsigned long creationflags) {
    try {
        auto opts = child_options(args, _get_ffmpeg_env(), creationflags);
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_to_stdout = true;
        auto res = run_capture(opts, timeout);
        return decode_utf8(res.out, false);
    } catch (const std::exception& e) {
        return "(error running " + join(args, " ") + ": " + e.what() + ")";
    } catch (...) {
        return "(error running " + join(args, " ") + ": unknown error)";
    }
}

std::vector<std::string> _pathext_variants(const std::string& base) {
    if (host().system != "Windows") return {base};
    // An unset and an empty PATHEXT both fall back to the four endings given here.
    const char* pe = std::getenv("PATHEXT");
    std::string pathext = pe && *pe ? pe : ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> exts;
    std::stringstream ss(pathext);
    std::string e;
    while (std::getline(ss, e, ';'))
        if (!e.empty()) exts.push_back(lower(e));
    const std::string lb = lower(base);
    // Compares in lower case against each ending, so "ffmpeg.EXE" is recognised and returned as
    // the only variant. With PATHEXT ".EXE;.BAT", plain "ffmpeg" gives "ffmpeg.exe" and
    // "ffmpeg.bat", in the order of the variable.
    for (const auto& x : exts)
        if (lb.size() >= x.size() && lb.compare(lb.size() - x.size(), x.size(), x) == 0) return {base};
    std::vector<std::string> out;
    for (const auto& x : exts) out.push_back(base + x);
    return out;
}

// True for root itself and for whatever lies below it. Only the text of the paths is compared,
// after making them absolute and folding "..": /a/x/../b/c is under /a/b. Symbolic links are not
// followed, and neither path needs to exist.
bool _is_under(const std::string& path, const std::string& root) {
    try {
        const fs::path cwd = host().current_dir();
        auto absnorm = [&](const std::string& p) {
            fs::path x(p);
            if (x.is_relative()) x = cwd / x;
            x = x.lexically_normal();
            // lexically_normal keeps a trailing slash, which iterates as an extra empty component.
            // Left on the root "/a/b/", it would stop the walk short of a match with /a/b/c. The
            // length test spares the root directory "/".
            std::string s = x.string();
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            return fs::path(s);
        };
        const fs::path ap = absnorm(path), ar = absnorm(root);
        fs::path common;
        auto pi = ap.begin(), ri = ar.begin();
        // Collects the shared leading components. For /a/bc and root /a/b that is /a, which
        // differs from the root, so a mere shared prefix of characters does not count.
        for (; pi != ap.end() && ri != ar.end() && *pi == *ri; ++pi, ++ri) common /= *pi;
        return common.string() == ar.string();
    } catch (...) {
        // A path that cannot be worked out counts as outside the root.
        return false;
    }
}

bool _check_encoder_support(const std::string& ffmpeg_path, const std::string& encoder) {
    try {
        const unsigned long flags = utils::get_creationflags();
        auto env = _get_ffmpeg_env();
        // _get_ffmpeg_env has already put the bundled directory in front; this second call puts
        // the directory of the tested binary before it, so that binary meets its own libraries
        // first.
        if (host().system != "Darwin") prepend_search_path(env, fs::path(ffmpeg_path).parent_path().string());
        auto opts = child_options({ffmpeg_path, "-hide_banner", "-encoders"}, std::move(env), flags);
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        auto res = run_capture(opts, 5.0);
        if (res.returncode != 0) {
            const std::string err = decode_utf8(res.err, false);
            _log("[hw] _check_encoder_support: FFmpeg returned error code " + std::to_string(res.returncode));
            // First 200 characters (code points) of the error text.
            std::string head;
            // count goes up once per character while i moves on by its byte length, so the limit
            // of 200 counts characters and the cut falls between two of them. The lead byte tells
            // the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four.
            size_t count = 0;
            for (size_t i = 0; i < err.size() && count < 200; ++count) {
                size_t len = 1;
                unsigned char c = static_cast<unsigned char>(err[i]);
                if (c >= 0xF0) len = 4;
                else if (c >= 0xE0) len = 3;
                else if (c >= 0xC0) len = 2;
                head.append(err, i, len);
                i += len;
            }
            _log("[hw] _check_encoder_support stderr: " + head);
            return false;
        }
        const std::string text = decode_utf8(res.out, false);
        // A substring search over the whole listing, descriptions included, unlike
        // _list_ffmpeg_encoders, which reads the name column. Pass the complete encoder name.
        const bool found = text.find(encoder) != std::string::npos;
        _log("[hw] _check_encoder_support: '" + encoder + "' " + (found ? "FOUND" : "NOT FOUND") + " in " + ffmpeg_path);
        return found;
    } catch (const std::exception& e) {
        _log("[hw] _check_encoder_support: Exception checking " + encoder + " in " + ffmpeg_path + ": " + e.what());
        return false;
    }
}

// ------------------------------------------------------------------ listings

const std::vector<std::string> H264_ENCODERS = {"h264_nvenc", "h264_videotoolbox", "h264_qsv", "h264_amf",
                                                "h264_v4l2m2m"};
// The order here and in the H.264 list is the order of preference: _detect_hw_encoder returns the
// first entry that the build offers.
const std::vector<std::string> HEVC_ENCODERS = {"hevc_nvenc", "hevc_videotoolbox", "hevc_qsv", "hevc_amf",
                                                "hevc_v4l2m2m"};
// _codec_family_from_encoder_name keeps its own sets with the same names, so a new encoder has to
// be added in both places.
const std::vector<std::pair<std::string, std::string>> ENCODER_FAMILIES = {
    {"libx264", "h264"},      {"h264", "h264"},         {"h264_nvenc", "h264"},  {"h264_videotoolbox", "h264"},
    {"h264_qsv", "h264"},     {"h264_amf", "h264"},     {"h264_v4l2m2m", "h264"}, {"libkvazaar", "hevc"},
    {"libx265", "hevc"},      {"h265", "hevc"},         {"x265", "hevc"},        {"hevc", "hevc"},
    {"hevc_nvenc", "hevc"},   {"hevc_videotoolbox", "hevc"}, {"hevc_qsv", "hevc"}, {"hevc_amf", "hevc"},
    {"hevc_v4l2m2m", "hevc"},
};
const std::vector<HwaccelMethod> HWACCEL_PRIORITY = {
    {"cuda", {}}, {"d3d11va", {}}, {"d3d12va", {}}, {"videotoolbox", {}}, {"qsv", {}},
};

// ordered_json keeps the order of insertion, so "video" is written before "audio".
ordered_json AvailableEncoders::to_json() const {
    ordered_json j = ordered_json::object();
    j["video"] = video;
    j["audio"] = audio;
    return j;
}

// Returns an empty text when the run throws, which the callers parse into an empty list or an
// unfilled record. A non-zero exit is not treated as a failure; whatever was printed is returned,
// with stderr mixed in.
std::string _run_ffmpeg_list_command(const std::vector<std::string>& args, double timeout) {
    const unsigned long flags = utils::get_creationflags();
    auto env = _get_ffmpeg_env();
    try {
        auto opts = child_options(args, std::move(env), flags);
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_to_stdout = true;
        auto res = run_capture(opts, timeout);
        return decode_utf8(res.out, false);
    } catch (const std::exception& e) {
        // The log names only the program and its first argument; min keeps the range valid for a
        // list shorter than two.
        std::vector<std::string> first(args.begin(), args.begin() + std::min<size_t>(2, args.size()));
        _log("[ffmpeg-list] Error running command " + join(first, " ") + ": " + e.what());
        return "";
    }
}

namespace {

// Lines of an encoder listing worth matching (trailing blanks removed).
std::vector<std::string> encoder_listing_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& raw : split_lines(text)) {
        const std::string line = rstrip(raw);
        // Blank lines, the heading, lines that begin with the FFmpeg name and the dashes are
        // dropped here. Legend lines pass through and are rejected by the patterns of the two
        // callers.
        if (line.empty()) continue;
        if (line.find("Encoders:") != std::string::npos) continue;
        if (starts_with(line, "FFmpeg")) continue;
        if (starts_with(line, "----")) continue;
        out.push_back(line);
    }
    return out;
}

}  // namespace

std::set<std::string> _list_ffmpeg_encoders() {
    // Not guarded: a missing ffmpeg throws to the caller here, whereas get_available_encoders
    // turns it into an empty result.
    const std::string exe = _ffmpeg_exe();
    const std::string text = _run_ffmpeg_list_command({exe, "-hide_banner", "-encoders"}, 10.0);
    // Skips the column of flags and captures the next word: " V....D libx264 ..." gives "libx264".
    // A legend line such as " V..... = Video" does not match, because "=" is not a word character.
    static const std::regex rule(R"(^\s*[A-Za-z.]+\s+(\w+)\b)", std::regex::icase);
    std::set<std::string> names;
    for (const auto& line : encoder_listing_lines(text)) {
        std::smatch m;
        if (!std::regex_search(line, m, rule, std::regex_constants::match_continuous)) continue;
        const std::string name = strip(m[1].str());
        if (!name.empty()) names.insert(name);
    }
    return names;
}

// Sorts the encoders into video and audio by the first flag letter and keeps the order of the
// listing. Lines that start with another letter, such as S for subtitles, do not match and are
// left out.
AvailableEncoders get_available_encoders() {
    try {
        const std::string exe = _ffmpeg_exe();
        const std::string text = _run_ffmpeg_list_command({exe, "-hide_banner", "-encoders"}, 10.0);
        static const std::regex rule(R"(^\s*([VA])[^\s]*\s+([a-z0-9_]+)\b)", std::regex::icase);
        AvailableEncoders enc;
        for (const auto& line : encoder_listing_lines(text)) {
            std::smatch m;
            if (!std::regex_search(line, m, rule, std::regex_constants::match_continuous)) continue;
            // The pattern ignores case, so a small letter may be captured; it is brought to one
            // form before the choice of list.
            const std::string type = m[1].str() == "v" || m[1].str() == "V" ? "V" : "A";
            const std::string name = strip(m[2].str());
            if (name.empty()) continue;
            (type == "V" ? enc.video : enc.audio).push_back(name);
        }
        return enc;
    } catch (const std::exception& e) {
        // The caller sees no exception, only two empty lists. get_best_hevc_encoder reads an empty
        // video list as a broken install.
        _log(std::string("[codec-detect] Error getting encoders: ") + e.what());
        return AvailableEncoders{};
    }
}

std::vector<std::string> _list_ffmpeg_hwaccels() {
    const std::string exe = _ffmpeg_exe();
    const std::string text = _run_ffmpeg_list_command({exe, "-hide_banner", "-hwaccels"}, 5.0);
    std::vector<std::string> out;
    for (const auto& raw : split_lines(text)) {
        const std::string line = strip(raw);
        if (line.empty()) continue;
        // The output starts with a heading, then one method per line: "Hardware acceleration
        // methods:", "cuda", "qsv" gives "cuda" and "qsv". Lowering the line first makes the test
        // independent of capitals.
        if (starts_with(lower(line), "hardware acceleration methods")) continue;
        out.push_back(line);
    }
    return out;
}

// Says only what the build lists, not what the machine can open; _detect_working_hw_encoder adds
// that test. The table decides, not the set: with hevc_qsv and hevc_nvenc both present the answer
// is hevc_nvenc. A format other than "h264" or "hevc" gives nullopt.
std::optional<std::string> _detect_hw_encoder(const std::string& fmt, const std::set<std::string>& encoders) {
    const std::vector<std::string>* cands = nullptr;
    if (fmt == "h264") cands = &H264_ENCODERS;
    else if (fmt == "hevc") cands = &HEVC_ENCODERS;
    if (!cands) return std::nullopt;
    for (const auto& c : *cands)
        if (encoders.count(c)) return c;
    return std::nullopt;
}

// Ignores case but needs the complete name: "HEVC_NVENC" gives "hevc", while an unlisted name
// gives an empty string even if it begins with "hevc". A missing encoder is treated like an
// unknown one.
std::string _codec_family_from_encoder_name(const std::optional<std::string>& encoder) {
    const std::string e = lower(encoder.value_or(""));
    static const std::set<std::string> h264 = {"libx264",  "h264",     "h264_nvenc",  "h264_videotoolbox",
                                               "h264_qsv", "h264_amf", "h264_v4l2m2m"};
    static const std::set<std::string> hevc = {"libkvazaar", "libx265",           "h265",     "x265",
                                               "hevc",       "hevc_nvenc",        "hevc_qsv", "hevc_amf",
                                               "hevc_v4l2m2m", "hevc_videotoolbox"};
    if (h264.count(e)) return "h264";
    if (hevc.count(e)) return "hevc";
    return "";
}

// ------------------------------------------------------------------ hardware trial

namespace {

// The identity of an ffmpeg build: its path, size and modification time.
std::string build_key(const std::string& exe) {
    // Size and time are part of the key so that a binary replaced at the same path counts as a new
    // build and is tried again. The error_code overloads keep a file that has vanished from
    // throwing.
    std::error_code ec;
    const auto size = fs::file_size(exe, ec);
    const auto stamp = fs::last_write_time(exe, ec);
    return exe + "|" + std::to_string(ec ? 0 : size) + "|" +
           std::to_string(ec ? 0 : stamp.time_since_epoch().count());
}

// Runs one trial of the build in force, once per build and question in this process.
bool trial(const std::string& question, const std::vector<std::string>& args_after_exe) {
    static std::mutex trial_mutex;
    // Lives as long as the process and is guarded by trial_mutex. Answers are not removed; after
    // an update the new build key simply no longer finds the old ones.
    static std::map<std::string, bool> answers;
    std::string exe;
    try {
        exe = _ffmpeg_exe();
    } catch (const std::exception&) {
        // Without an ffmpeg there is no build to tie an answer to, so nothing is remembered and a
        // later install gets its own trial.
        return false;
    }
    const std::string key = build_key(exe) + "|" + question;
    // One trial at a time: a caller that waits finds the answer of the one before.
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    // An exception from the run counts as "does not open" and is stored like any other answer. A
    // failing trial thus costs its time once, and is not repeated until the build changes.
    bool ok = false;
    try {
        std::vector<std::string> args = {exe};
        args.insert(args.end(), args_after_exe.begin(), args_after_exe.end());
        ProcessOptions opts = child_options(args, _get_ffmpeg_env(), utils::get_creationflags());
        opts.stdin_mode = Stdio::Null;
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        ok = run_capture(opts, 20.0).returncode == 0;
    } catch (const std::exception&) {
        ok = false;
    }
    answers[key] = ok;
    return ok;
}

}  // namespace

// Encodes one black 256x256 frame generated by ffmpeg itself and sends it to the null muxer, so no
// input file is needed and no output is written. Exit status 0 shows that the encoder could be
// opened on this machine, which a listing alone cannot show.
bool _hw_encoder_opens(const std::string& encoder) {
    return trial("encoder:" + encoder,
                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "color=c=black:s=256x256:r=25:d=1", "-frames:v", "1", "-c:v", encoder, "-f", "null", "-"});
}

// ffmpeg exits with an error when the device named by -init_hw_device cannot be created; the
// single 64x64 frame only gives the run something to process. The "hwaccel:" prefix keeps these
// answers apart from encoder trials in the shared map.
bool _hwaccel_opens(const std::string& method) {
    return trial("hwaccel:" + method,
                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-init_hw_device", method, "-f", "lavfi", "-i",
                  "color=c=black:s=64x64:r=25:d=1", "-frames:v", "1", "-f", "null", "-"});
}

// Walks the candidates in order of preference until one passes its trial. With h264_nvenc and
// h264_qsv listed and no usable NVIDIA card, the first fails and is removed, and h264_qsv is tried
// next.
std::optional<std::string> _detect_working_hw_encoder(const std::string& fmt, const std::set<std::string>& encoders) {
    std::set<std::string> left = encoders;
    while (auto candidate = _detect_hw_encoder(fmt, left)) {
        if (_hw_encoder_opens(*candidate)) return candidate;
        _log("[hw] " + *candidate + " is listed but cannot be opened on this machine");
        // The removal is what ends the loop: without it _detect_hw_encoder would return the same
        // name again. It works on a copy, so the caller's set stays whole.
        left.erase(*candidate);
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ HEVC choice and version

namespace {
// Gives a bracketed, quoted list for error messages, for example ['libx264', 'libx265'], or [] for
// an empty set.
std::string encoder_list_text(const std::set<std::string>& names) {
    std::string s = "[";
    bool first = true;
    for (const auto& n : names) {  // std::set is in ascending byte order
        if (!first) s += ", ";
        first = false;
        s += "'" + n + "'";
    }
    return s + "]";
}
}  // namespace

// A known build mode leaves no choice: GPL must have libx265 and LGPL must have libkvazaar, and a
// missing one throws even if the other is there. Only an unknown mode accepts either. The result
// is an encoder name; there is no empty answer.
std::string get_best_hevc_encoder() {
    try {
        const std::optional<FFmpegMode> mode = detect_installed_mode();
        const AvailableEncoders enc = get_available_encoders();
        // The set serves the lookups below and gives the error texts a sorted list without
        // duplicates.
        const std::set<std::string> video(enc.video.begin(), enc.video.end());
        // get_available_encoders reports its own failure as empty lists, so this also covers an
        // ffmpeg that is missing or could not be run.
        if (video.empty()) {
            throw std::runtime_error(
                "CRITICAL: No video encoders detected in FFmpeg. FFmpeg installation is broken. Please run "
                "--download-ffmpeg to reinstall.");
        }
        const std::string list = encoder_list_text(video);
        // An empty optional is unequal to both modes, so an undetected mode passes this test and
        // the next and reaches the general search below.
        if (mode == FFmpegMode::GPL) {
            _log("[codec-detect] GPL mode detected - REQUIRING libx265");
            if (video.count("libx265")) {
                _log("[codec-detect] Selected encoder: libx265");
                return "libx265";
            }
            throw std::runtime_error("CRITICAL: GPL FFmpeg mode detected but libx265 encoder is MISSING. Available "
                                     "encoders: " +
                                     list +
                                     ". GPL FFmpeg MUST have libx265 support. Please run --download-ffmpeg "
                                     "--ffmpeg-mode gpl to reinstall.");
        }
        if (mode == FFmpegMode::LGPL) {
            _log("[codec-detect] LGPL mode detected - REQUIRING libkvazaar");
            if (video.count("libkvazaar")) {
                _log("[codec-detect] Selected encoder: libkvazaar");
                return "libkvazaar";
            }
            throw std::runtime_error("CRITICAL: LGPL FFmpeg mode detected but libkvazaar encoder is MISSING. "
                                     "Available encoders: " +
                                     list +
                                     ". LGPL FFmpeg MUST have libkvazaar support. Please run --download-ffmpeg "
                                     "--ffmpeg-mode lgpl to reinstall.");
        }
        _log("[codec-detect] Unknown FFmpeg mode - checking for HEVC encoders");
        // The order decides when a build of unknown mode has both: libkvazaar is preferred.
        if (video.count("libkvazaar")) {
            _log("[codec-detect] Selected encoder: libkvazaar");
            return "libkvazaar";
        }
        if (video.count("libx265")) {
            _log("[codec-detect] Selected encoder: libx265");
            return "libx265";
        }
        throw std::runtime_error("CRITICAL: No HEVC encoder (libkvazaar or libx265) found in FFmpeg. Available "
                                 "encoders: " +
                                 list + ". Please run --download-ffmpeg to install FFmpeg with HEVC support.");
    } catch (const std::runtime_error& e) {
        // Our own texts pass unchanged; other runtime errors get the wrapper below.
        const std::string what = e.what();
        // The prefix is what marks a message as finished. A new error thrown in the try block
        // needs to start with "CRITICAL: " as well, or it gets the wrapper.
        if (starts_with(what, "CRITICAL: ")) throw;
        throw std::runtime_error("[codec-detect] Critical error detecting encoder: " + what);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("[codec-detect] Critical error detecting encoder: ") + e.what());
    }
}

ordered_json FFmpegVersionInfo::to_json() const {
    ordered_json j = ordered_json::object();
    j["version"] = version;
    j["configuration"] = configuration;
    j["build_date"] = build_date;
    j["full_output"] = full_output;
    return j;
}

// Works on text alone, so it can be used without running ffmpeg. Fields for which nothing is found
// keep their defaults; full_output holds the text unchanged in any case.
FFmpegVersionInfo parse_ffmpeg_version_output(const std::string& output) {
    FFmpegVersionInfo info;
    info.full_output = output;
    const auto lines = split_lines(output);
    if (lines.empty()) return info;
    static const std::regex ver(R"(ffmpeg version ([^\s]+))", std::regex::icase);
    static const std::regex date(R"((\d{4}-\d{2}-\d{2}))");
    std::smatch m;
    if (std::regex_search(lines[0], m, ver)) info.version = m[1].str();
    static const std::vector<std::pair<std::string, std::string>> flags = {
        {"--enable-gpl", "GPL"},
        {"--enable-version3", "GPLv3"},
        {"--enable-nonfree", "nonfree"},
        {"--enable-libx265", "libx265"},
        {"--enable-libkvazaar", "libkvazaar"},
    };
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string low = lower(line);
        if (low.find("configuration:") != std::string::npos) {
            std::vector<std::string> found;
            // The result follows the order of the table, not of the line: "--enable-libx265
            // --enable-gpl" gives "GPL, libx265". Options outside the table are ignored, and a
            // line with none of them reads "Standard".
            for (const auto& [opt, flag] : flags)
                if (line.find(opt) != std::string::npos) found.push_back(flag);
            info.configuration = found.empty() ? "Standard" : join(found, ", ");
        }
        if (low.find("built on") != std::string::npos || low.find("built with") != std::string::npos) {
            // A date is taken only from a "built on" or "built with" line and must have the form
            // YYYY-MM-DD. If there is none, build_date is left as it was.
            if (std::regex_search(line, m, date)) info.build_date = m[1].str();
        }
    }
    return info;
}

FFmpegVersionInfo get_ffmpeg_version_info() {
    try {
        const std::string exe = _ffmpeg_exe();
        // A run that throws gives an empty text here, which parses to a record without a version,
        // so the caller gets a result either way.
        const std::string output = _run_ffmpeg_list_command({exe, "-version"}, 5.0);
        return parse_ffmpeg_version_output(output);
    } catch (const std::exception& e) {
        _log(std::string("[codec-detect] Error getting FFmpeg version: ") + e.what());
        return FFmpegVersionInfo{};
    }
}

// ------------------------------------------------------------------ quality options

namespace {
// Makes the table below readable, one encoder per line. nullopt for crf means that no quality
// number is passed on; qp_per has an effect only together with the option name "qp".
EncoderConfig row(std::optional<std::string> crf, std::vector<std::pair<std::string, std::string>> fixed, bool preset,
                  bool pix, bool qp_per = false, std::string kvz = "") {
    EncoderConfig c;
    c.crf_param = std::move(crf);
    c.fixed_opts = std::move(fixed);
    c.supports_preset = preset;
    c.supports_pix_fmt = pix;
    c.qp_per_frame_type = qp_per;
    c.kvazaar_params = std::move(kvz);
    return c;
}
}  // namespace

// Names must be in lower case, as find_encoder_config compares exactly and the caller lowers the
// name first. The NVENC rows fix rc to vbr, the rate control mode in which cq applies.
const std::vector<std::pair<std::string, EncoderConfig>> ENCODER_CONFIGS = {
    {"libx264", row("crf", {}, true, true)},
    {"libkvazaar", row(std::nullopt, {}, false, true, false, "intra")},
    {"libx265", row("crf", {}, true, true)},
    {"h264_nvenc", row("cq", {{"rc", "vbr"}}, true, true)},
    {"hevc_nvenc", row("cq", {{"rc", "vbr"}}, true, true)},
    {"h264_qsv", row("global_quality", {}, true, true)},
    {"hevc_qsv", row("global_quality", {}, true, true)},
    {"h264_amf", row("qp", {}, true, true, true)},
    {"hevc_amf", row("qp", {}, true, true, true)},
    {"h264_videotoolbox", row(std::nullopt, {}, true, true)},
    {"hevc_videotoolbox", row(std::nullopt, {}, true, true)},
};

// Returns a pointer into the constant table, which the caller must not free and which stays valid
// for the run of the program. nullptr means that the encoder has no row.
const EncoderConfig* find_encoder_config(const std::string& name) {
    for (const auto& [n, c] : ENCODER_CONFIGS)
        if (n == name) return &c;
    return nullptr;
}

// Translates one set of general settings into the options of the given encoder. With use_crf and a
// value of 22.6, "libx264" gets crf 23, "hevc_nvenc" gets rc vbr and cq 23, and "h264_amf" gets
// qp_i, qp_p and qp_b of 23. "hevc_videotoolbox" gets no quality option at all.
QualityOptions _quality_args_for_encoder(const std::optional<std::string>& encoder, bool use_crf,
                                         const ordered_json& crf_value, const std::string& preset,
                                         const std::string& pix_fmt, const std::string& vtag) {
    QualityOptions opts = ordered_json::object();
    if (!encoder || encoder->empty()) return opts;
    const std::string name = lower(*encoder);
    const EncoderConfig* cfg = find_encoder_config(name);

    // Captures by reference and runs last on both paths, so it adds to the finished options. HEVC
    // is tagged hvc1, the form that Apple players expect, and vtag is then ignored; vtag counts
    // only for encoders of neither family.
    auto apply_tag = [&] {
        const std::string family = _codec_family_from_encoder_name(name);
        if (family == "hevc") {
            opts["tag:v"] = "hvc1";
        } else if (family == "h264") {
            // H.264 output never carries a codec tag.
        } else if (!vtag.empty()) {
            opts["tag:v"] = strip(vtag);
        }
    };

    // No row means that the name of the quality option is unknown, so crf_value is dropped. Preset
    // and pixel format are passed on as given, since there is nothing to say that the encoder
    // rejects them.
    if (!cfg) {
        if (!pix_fmt.empty()) opts["pix_fmt"] = pix_fmt;
        if (!preset.empty()) opts["preset"] = preset;
        apply_tag();
        return opts;
    }
    // The fixed options come first, so a later assignment to the same key would replace them.
    for (const auto& [k, v] : cfg->fixed_opts) opts[k] = v;
    if (cfg->supports_preset && !preset.empty()) opts["preset"] = preset;
    if (cfg->supports_pix_fmt && !pix_fmt.empty()) opts["pix_fmt"] = pix_fmt;
    if (use_crf && cfg->crf_param && !cfg->crf_param->empty()) {
        // A flag rounds like the whole numbers 0 and 1; a value that cannot be rounded
        // to a whole number leaves the option out.
        std::optional<long long> q;
        // nlohmann does not count a boolean as a number, so without this branch true and false
        // would leave the option out.
        if (crf_value.is_boolean()) {
            q = crf_value.get<bool>() ? 1 : 0;
        } else if (crf_value.is_number() && std::isfinite(crf_value.get<double>())) {
            // The finite test comes first because converting NaN or infinity to an integer is
            // undefined. In the default rounding mode halves go to the even neighbour: 18.5 gives
            // 18 and 19.5 gives 20.
            q = static_cast<long long>(std::nearbyint(crf_value.get<double>()));
        }
        if (q) {
            if (*cfg->crf_param == "qp") {
                // For the AMF rows one number is spread over the three frame types; the plain "qp"
                // key is for a row without the flag.
                if (cfg->qp_per_frame_type) {
                    opts["qp_i"] = *q;
                    opts["qp_p"] = *q;
                    opts["qp_b"] = *q;
                } else {
                    opts["qp"] = *q;
                }
            } else {
                opts[*cfg->crf_param] = *q;
            }
        }
    }
    if (name == "libkvazaar" && !cfg->kvazaar_params.empty()) opts["kvazaar-params"] = cfg->kvazaar_params;
    apply_tag();
    return opts;
}

// ------------------------------------------------------------------ launch and probe

std::shared_ptr<Process> _patched_run_async(const ffmpeg::OutputStream& stream_spec, const std::string& cmd,
                                            bool pipe_stdin, bool pipe_stdout, bool pipe_stderr, bool quiet,
                                            bool overwrite_output, const std::optional<std::string>& cwd) {
    const unsigned long flags = utils::get_creationflags();
    // Resolving comes before anything is started: if the tool is missing, the exception leaves
    // here with no child to clean up.
    const std::string exe = _resolve_cmd(cmd);
    const std::vector<std::string> args = stream_spec.compile(exe, overwrite_output);
    // Logging is a side matter; whatever it throws, the encode still starts.
    try {
        _log("[ffmpeg-cmd] " + join(args, " "));
    } catch (...) {
    }
    ProcessOptions opts = child_options(args, _get_ffmpeg_env(), flags);
    // Null is already the default from child_options; Pipe is for a caller that writes frames or
    // commands to the child.
    opts.stdin_mode = pipe_stdin ? Stdio::Pipe : Stdio::Null;
    // With quiet the output goes into a pipe instead of the terminal, even if the caller did not
    // ask for one. A child stalls when a pipe fills up unread, so long runs need a reader.
    opts.stdout_mode = (pipe_stdout || quiet) ? Stdio::Pipe : Stdio::Inherit;
    opts.stderr_mode = (pipe_stderr || quiet) ? Stdio::Pipe : Stdio::Inherit;
    if (cwd) opts.cwd = *cwd;
    auto proc = Process::spawn(opts);
    // The process is entered only once it exists, so the registry holds no failed launches.
    ProcessRegistry::register_(proc);
    return proc;
}

// Separates the preparation from the run, so that the command can be built in one place and
// executed in another by _run_probe. It resolves ffprobe at once and throws here if it is missing.
ProbeRun _prepare_probe(const std::string& filename, const std::string& cmd, std::optional<double> timeout,
                        const ffmpeg::Kwargs& kwargs) {
    const unsigned long flags = utils::get_creationflags();
    const std::string exe = _resolve_cmd(cmd);
    std::vector<std::string> args = {exe, "-show_format", "-show_streams", "-of", "json"};
    for (auto& a : ffmpeg::convert_kwargs_to_cmd_line_args(kwargs)) args.push_back(a);
    // The path goes last, after the caller's own options, and in the form that keeps a leading
    // dash or a colon from being misread.
    args.push_back(_media_path_arg(filename));
    ProbeRun run;
    run.options = child_options(args, _get_ffmpeg_env(), flags);
    run.options.stdout_mode = Stdio::Pipe;
    run.options.stderr_mode = Stdio::Pipe;
    run.timeout = timeout;
    return run;
}

// Turns the three ways of failing into exceptions: exit status, encoding and JSON syntax. Only the
// first carries ffprobe's stderr, which the readers below put in their log lines.
ordered_json _run_probe(const ProbeRun& run) {
    RunResult res = run_capture(run.options, run.timeout, run.stop);
    if (res.returncode != 0) throw FfmpegRunError("ffprobe", res.out, res.err);
    // Tested before parsing so that the message names the encoding and not a JSON syntax error.
    if (!valid_utf8(res.out)) throw std::runtime_error("'utf-8' codec can't decode the output of ffprobe");
    return ordered_json::parse(res.out);
}

ordered_json _patched_probe(const std::string& filename, const std::string& cmd, std::optional<double> timeout,
                            const ffmpeg::Kwargs& kwargs) {
    return _run_probe(_prepare_probe(filename, cmd, timeout, kwargs));
}

// ffprobe takes a leading "-" as an option and "name:" as a protocol; a "./" in front makes both
// plain files. "clip:1.mp4" becomes "./clip:1.mp4", while "/x/clip:1.mp4" is absolute and stays.
// An empty path is returned as it is, which also makes the calls to front() valid.
std::string _media_path_arg(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    // On Windows the colon in "C:\v.mp4" would look like a protocol, so a drive letter is let
    // through first. The cast is there because std::isalpha is undefined for negative values.
    if (host().system == "Windows" && path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) &&
        path[1] == ':')
        return path;  // a drive letter
    const auto colon = path.find(':');
    // Only a colon before the first slash can end a protocol name. Without a slash find gives
    // npos, which is larger than any position, so the colon counts.
    const bool protocol_like = colon != std::string::npos && colon < path.find('/');
    return path.front() == '-' || protocol_like ? "./" + path : path;
}

// Reads the display rotation as a quarter turn of 0, 90, 180 or 270. Side data takes precedence
// over the "rotate" tag, and anything missing or unreadable counts as 0.
int _stream_rotation(const ordered_json& stream) {
    auto degrees = [](const ordered_json& v) -> std::optional<double> {
        // Accepts a number as well as a numeric string, because ffprobe writes tags as strings:
        // "90" and 90 both give 90.
        if (v.is_number()) return v.get<double>();
        double d = 0;
        if (v.is_string() && pyformat::parse_float_text(v.get<std::string>(), d)) return d;
        return std::nullopt;
    };
    std::optional<double> turn;
    if (stream.is_object()) {
        auto sd = stream.find("side_data_list");
        if (sd != stream.end() && sd->is_array()) {
            for (const auto& entry : *sd) {
                if (!entry.is_object() || !entry.contains("rotation")) continue;
                // The assignment is meant: an entry whose rotation cannot be read leaves turn
                // empty and the next entry is tried.
                if ((turn = degrees(entry["rotation"]))) break;
            }
        }
        auto tags = stream.find("tags");
        if (!turn && tags != stream.end() && tags->is_object() && tags->contains("rotate"))
            turn = degrees((*tags)["rotate"]);
    }
    // A text may parse to NaN or infinity, and neither can be converted to an integer.
    if (!turn || !std::isfinite(*turn)) return 0;
    // Nearest quarter turn, folded into 0..359.
    const long long quarters = static_cast<long long>(std::nearbyint(*turn / 90.0));
    // The remainder of a negative number is negative in C++, so 4 is added and the remainder taken
    // again. -90 gives -1 quarters, then 3, so 270; 88 rounds to 1 quarter, so 90; 360 gives 4
    // quarters, so 0.
    return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

// Tells a caller to exchange width and height. Comparing with two values is enough, as
// _stream_rotation returns only multiples of 90 below 360.
bool _rotation_swaps_sides(const ordered_json& stream) {
    const int r = _stream_rotation(stream);
    return r == 90 || r == 270;
}

// Callers need only test for 0: any other exit code, and a missing one, becomes -1.
int _normalize_return_code(std::optional<int> rc) { return rc && *rc == 0 ? 0 : -1; }

namespace {

// The stream probe's reading of the document that `document()` gives.
template <class Document>
VideoInfoProbe video_info_of(const std::string& path, Document&& document) {
    // The one result of all paths, including the handlers, which add their lines to it. No log
    // lines and an empty vinfo together mean that the file was read but has no picture stream.
    VideoInfoProbe r;
    // Hides the imported _log within this function. The lines travel with the result, and the
    // caller decides when to write them.
    auto _log = [&r](const std::string& line) { r.log_lines.push_back(line); };
    try {
        const ordered_json doc = document();
        // A missing list becomes an empty one, which leads to "no video"; a list of the wrong type
        // is an error instead.
        const ordered_json streams = doc.is_object() && doc.contains("streams") ? doc["streams"] : ordered_json::array();
        if (!streams.is_array()) throw std::runtime_error("'streams' is not a list");
        for (const auto& s : streams)
            if (!s.is_object()) throw std::runtime_error("a stream entry is not a record");
        // A cover picture is not the file's video.
        const ordered_json* video = _first_picture_stream(streams);
        if (!video) return r;
        // Copied into the result, because doc and streams end with this function.
        r.vinfo = *video;
        r.vdur = _picture_duration(doc, *video);
        r.after_attached_picture = _attached_picture_before(streams, video);
        return r;
    } catch (const FfmpegRunError& e) {
        const std::string name = file_name_of(path);
        _log("[ffprobe] Error probing video info for " + name);
        // stderr holds raw bytes, decoded here with replacement. If even that throws, the message
        // of the exception is logged, so the handler itself does not fail.
        try {
            if (!e.stderr_bytes.empty()) {
                _log("[ffprobe] stderr: " + decode_utf8(e.stderr_bytes, true));
            } else {
                _log(std::string("[ffprobe] Error details: ") + e.what());
            }
        } catch (...) {
            _log(std::string("[ffprobe] Error: ") + e.what());
        }
        return r;
    } catch (const std::exception& e) {
        _log("[ffprobe] Unexpected error probing " + file_name_of(path) + ": " + e.what());
        return r;
    }
}

// The audio probe's reading of the document that `document()` gives.
template <class Document>
AudioProbe audio_of(const std::string& filename, Document&& document) {
    // A failed probe returns has_audio at its default; the collected lines are what tells it from
    // a file without sound.
    AudioProbe r;
    auto _log = [&r](const std::string& line) { r.log_lines.push_back(line); };
    try {
        const ordered_json doc = document();
        // Reading a missing key of a const document is undefined in nlohmann, so the key is
        // checked before the access below.
        if (!doc.is_object() || !doc.contains("streams")) return r;
        const auto& s = doc["streams"];
        r.has_audio = s.is_array() ? !s.empty() : s.size() > 0;
        return r;
    } catch (const FfmpegRunError& e) {
        _log("[ffprobe] Error checking audio for " + file_name_of(filename));
        try {
            if (!e.stderr_bytes.empty()) _log("[ffprobe] stderr: " + decode_utf8(e.stderr_bytes, true));
        } catch (...) {
        }
        return r;
    } catch (const std::exception& e) {
        _log("[ffprobe] Unexpected error checking audio for " + file_name_of(filename) + ": " + e.what());
        return r;
    }
}

}  // namespace

VideoInfoProbe _probe_video_info(const std::string& path) {
    // The lambda delays the run until video_info_of calls it inside its try block, so a missing
    // ffprobe is logged like a failed run.
    return video_info_of(path, [&] { return _patched_probe(path); });
}

// For a run that was built beforehand with _prepare_probe; path serves only to name the file in
// the log lines.
VideoInfoProbe _probe_video_info(const std::string& path, const ProbeRun& run) {
    return video_info_of(path, [&] { return _run_probe(run); });
}

AudioProbe _probe_audio(const std::string& filename) {
    // select_streams "a" makes ffprobe list audio streams alone, so a list that is not empty is
    // proof of sound.
    return audio_of(filename, [&] { return _patched_probe(filename, "ffprobe", std::nullopt, {{"select_streams", "a"}}); });
}

// The given run has to carry the same audio selection, because audio_of does not look at the type
// of a stream.
AudioProbe _probe_audio(const std::string& filename, const ProbeRun& run) {
    return audio_of(filename, [&] { return _run_probe(run); });
}

// Probes, then writes the collected lines in their order. An empty first member can mean a failure
// or a file without video; only the log tells which.
std::pair<std::optional<ordered_json>, std::optional<double>> _ffprobe_video_info(const std::string& path) {
    VideoInfoProbe r = _probe_video_info(path);
    for (const auto& line : r.log_lines) _log(line);
    return {std::move(r.vinfo), r.vdur};
}

// Answers a plain yes or no and does not throw for a failed probe; the reason for a failure is in
// the log lines written here.
bool _has_audio(const std::string& filename) {
    AudioProbe r = _probe_audio(filename);
    for (const auto& line : r.log_lines) _log(line);
    return r.has_audio;
}

}  // namespace qvr::ffmpegUtils
