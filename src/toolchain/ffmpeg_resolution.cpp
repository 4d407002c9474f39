// Resolution of ffmpeg/ffprobe inside the FFmpeg directory, the cache of resolved
// paths, and the FFmpeg child environment.
#include "toolchain/ffmpeg_utils.h"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "platform/console.h"
#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/utils.h"
#include "toolchain/ffmpeg_utils_shared.h"
#include "toolchain/process_registry.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qvr::ffmpegUtils {

namespace fs = std::filesystem;
using ffmpeg_process_manager::_log;
using nlohmann::ordered_json;
using namespace shared;

namespace {

// ------------------------------------------------------------------ cache state

std::mutex& cache_mutex() {
    // Function-local statics are built on first use, so the cache works even when called during
    // static initialisation.
    static std::mutex m;
    return m;
}
CommandCache& cache_ref() {
    static CommandCache c;
    return c;
}
// Each field is read and written whole under the mutex; no lock spans a resolution.
std::optional<std::string> cache_get(std::optional<std::string> CommandCache::*field) {
    // The value is copied out under the lock, so no reference to the shared cache escapes.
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
        // Entries whose name would be empty are skipped; Windows keeps per-drive directories in
        // such entries ("=C:=...").
        if (eq == std::string::npos || eq == 0) continue;
        // The split is at the first "=", so A=b=c gives the value "b=c". For a repeated name
        // emplace keeps the first entry.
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
    // Joining with an empty old value would leave a trailing ":", which the Linux loader reads as
    // the current directory.
    if (old.empty()) {
        env[var] = dir;
        return;
    }
    // The separator in the comparison keeps /opt/ff from matching /opt/ffmpeg. Only the first
    // place counts: a dir found further back is still put in front.
    if (old == dir || starts_with(old, dir + sep)) return;
    env[var] = dir + sep + old;
}

}  // namespace

// ------------------------------------------------------------------ resolution and cache

CommandCache cmd_cache() {
    // One lock covers the copy of the whole record, but _resolve_cmd writes the fields one at a
    // time, so a copy can fall between two of its writes.
    std::lock_guard<std::mutex> lock(cache_mutex());
    return cache_ref();
}

void clear_cmd_cache() {
    _log("[cache] Manually clearing command cache");
    cache_set(&CommandCache::ffmpeg, std::nullopt);
    cache_set(&CommandCache::ffprobe, std::nullopt);
    cache_set(&CommandCache::base_path, std::nullopt);
}

// Settles the directory first, then whether the cache belongs to it, then the cached path, and
// only then looks on disk. Throws FileNotFoundError when there is no directory or no such file in
// it.
std::string _resolve_cmd(const std::string& cmd_basename) {
    const std::string dir = utils::get_ffmpeg_path();
    if (dir.empty()) {
        throw FileNotFoundError("Could not find bundled '" + cmd_basename +
                                "' - utils.get_ffmpeg_path() returned None. Please run with --download-ffmpeg to "
                                "install FFmpeg.");
    }
    // Cached paths hold only for the directory they came from. When it moves from /a to /b, both
    // slots are cleared at once; otherwise ffprobe could still come from /a after ffmpeg was found
    // in /b.
    const auto base = cache_get(&CommandCache::base_path);
    if (base && !base->empty() && *base != dir) {
        _log("[cache] FFmpeg path changed from " + *base + " to " + dir + ", clearing cache");
        cache_set(&CommandCache::ffmpeg, std::nullopt);
        cache_set(&CommandCache::ffprobe, std::nullopt);
        cache_set(&CommandCache::base_path, dir);
    }
    // Names other than "ffmpeg" share the ffprobe slot, so cmd_basename has to be one of these two
    // tools.
    auto slot = cmd_basename == "ffmpeg" ? &CommandCache::ffmpeg : &CommandCache::ffprobe;
    const auto cached = cache_get(slot);
    if (cached && !cached->empty()) {
        // The file is checked on each hit, because it can be removed or replaced while the program
        // runs.
        if (exists_followed(*cached)) return *cached;
        _log("[cache] Cached path " + *cached + " no longer exists, invalidating");
        cache_set(slot, std::nullopt);
    }

    console::LineWriter out(std::cout);
    out << "[LOGGING] _resolve_cmd('" << cmd_basename << "') - not cached, resolving...\n";
    out << "[LOGGING]   ffmpeg_dir from utils.get_ffmpeg_path() = " << dir << "\n";
    const std::string exe_name = host().system == "Darwin" ? cmd_basename : cmd_basename + executable_suffix();
    const std::string candidate = (fs::path(dir) / exe_name).string();
    out << "[LOGGING]   Checking bundled candidate: " << candidate << "\n";
    out << "[LOGGING]     exists: " << pyformat::bool_text(exists_followed(candidate)) << "\n";
    if (!exists_followed(candidate)) {
        throw FileNotFoundError("Could not find bundled '" + cmd_basename + "' at: " + candidate +
                                ". Please run with --download-ffmpeg to install FFmpeg.");
    }
    // The error_code overloads keep these diagnostics from throwing. Their results are only
    // printed and do not change which path is returned.
    std::error_code ec;
    out << "[LOGGING]     is_file: " << pyformat::bool_text(fs::is_regular_file(candidate, ec)) << "\n";
    // symlink_status looks at the link itself, whereas exists_followed looked at its target; a
    // dangling link has therefore already failed above.
    const bool is_link = fs::is_symlink(fs::symlink_status(candidate, ec));
    out << "[LOGGING]     is_link: " << pyformat::bool_text(is_link) << "\n";
    if (is_link) {
        const fs::path target = fs::read_symlink(candidate, ec);
        out << "[LOGGING]     link_target: " << target.string() << "\n";
    }
    _log("[hw] using bundled " + cmd_basename + ": " + candidate);
    // Only a successful lookup is stored, so a missing tool is looked for again on the next call,
    // for instance after an install.
    cache_set(slot, candidate);
    cache_set(&CommandCache::base_path, dir);
    return candidate;
}

std::string _ffmpeg_exe() { return _resolve_cmd("ffmpeg"); }

// Outside macOS the FFmpeg directory goes to the front of the search path, so the child looks
// there first for its shared libraries. On macOS the environment is passed on as it is.
std::map<std::string, std::string> _get_ffmpeg_env() {
    auto env = current_environment();
    const std::string dir = utils::get_ffmpeg_path();
    if (host().system == "Darwin") return env;
    prepend_search_path(env, dir);
    return env;
}

// Failures come back as text in place of the output, so the caller gets something to show and no
// exception to handle. The exit status is not looked at.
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

// With PATHEXT ".EXE;.BAT", "ffmpeg" gives "ffmpeg.exe" and "ffmpeg.bat", while "ffmpeg.EXE"
// already has a listed ending and comes back alone. Other systems get the name unchanged.
std::vector<std::string> _pathext_variants(const std::string& base) {
    if (host().system != "Windows") return {base};
    const char* pe = std::getenv("PATHEXT");
    std::string pathext = pe && *pe ? pe : ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> exts;
    std::stringstream ss(pathext);
    std::string e;
    while (std::getline(ss, e, ';'))
        if (!e.empty()) exts.push_back(lower(e));
    const std::string lb = lower(base);
    for (const auto& x : exts)
        if (lb.size() >= x.size() && lb.compare(lb.size() - x.size(), x.size(), x) == 0) return {base};
    std::vector<std::string> out;
    for (const auto& x : exts) out.push_back(base + x);
    return out;
}

// Compares whole path components, so /a/bc is not under /a/b, though /a/b itself is. The work is
// on text alone: ".." is folded away, but symbolic links are not resolved.
bool _is_under(const std::string& path, const std::string& root) {
    try {
        const fs::path cwd = host().current_dir();
        auto absnorm = [&](const std::string& p) {
            fs::path x(p);
            if (x.is_relative()) x = cwd / x;
            x = x.lexically_normal();
            // A trailing slash would add an empty last component to the root, which /a/b/c could
            // not match. The size test keeps "/" itself.
            std::string s = x.string();
            while (s.size() > 1 && s.back() == '/') s.pop_back();
            return fs::path(s);
        };
        const fs::path ap = absnorm(path), ar = absnorm(root);
        fs::path common;
        auto pi = ap.begin(), ri = ar.begin();
        for (; pi != ap.end() && ri != ar.end() && *pi == *ri; ++pi, ++ri) common /= *pi;
        return common.string() == ar.string();
    } catch (...) {
        return false;
    }
}

bool _check_encoder_support(const std::string& ffmpeg_path, const std::string& encoder) {
    try {
        const unsigned long flags = utils::get_creationflags();
        auto env = _get_ffmpeg_env();
        // The directory of the given binary is added after the bundled one and so ends up ahead of
        // it: that ffmpeg finds its own libraries first.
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
            size_t count = 0;
            for (size_t i = 0; i < err.size() && count < 200; ++count) {
                size_t len = 1;
                unsigned char c = static_cast<unsigned char>(err[i]);
                // The lead byte gives the length of the sequence, so the cut does not split a
                // character: 0xE2 starts three bytes. append stops at the end of the text by
                // itself.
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
        const bool found = text.find(encoder) != std::string::npos;
        _log("[hw] _check_encoder_support: '" + encoder + "' " + (found ? "FOUND" : "NOT FOUND") + " in " + ffmpeg_path);
        return found;
    } catch (const std::exception& e) {
        _log("[hw] _check_encoder_support: Exception checking " + encoder + " in " + ffmpeg_path + ": " + e.what());
        return false;
    }
}

}  // namespace qvr::ffmpegUtils
